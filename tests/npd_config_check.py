#!/usr/bin/env python3
"""Checks the node-problem-detector example, which cannot run here: the
monitor config and the DaemonSet parse, agree with each other, and name
only paths the DaemonSet provides and options valmond accepts.

Usage: npd_config_check.py VALMOND_BINARY; exits 77 (skipped) without
python3-yaml."""
import json
import os
import subprocess
import sys

try:
    import yaml
except ImportError:
    print("skipped: needs python3-yaml")
    sys.exit(77)

HERE = os.path.dirname(os.path.abspath(__file__))
NPD = os.path.join(HERE, "..", "contrib", "node-problem-detector")
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


monitor = json.load(open(os.path.join(NPD, "valmond-monitor.json")))
docs = list(yaml.safe_load_all(open(os.path.join(NPD, "daemonset.yaml"))))
config_map = next(d for d in docs if d["kind"] == "ConfigMap")
daemon_set = next(d for d in docs if d["kind"] == "DaemonSet")
pod = daemon_set["spec"]["template"]["spec"]
npd = pod["containers"][0]
mounts = {m["name"]: m["mountPath"] for m in npd["volumeMounts"]}
volumes = {v["name"]: v for v in pod["volumes"]}
env = {e["name"]: e.get("value") for e in npd["env"]}

check(json.loads(config_map["data"]["valmond-monitor.json"]) == monitor,
      "the ConfigMap holds valmond-monitor.json as it is")
check(monitor["plugin"] == "custom", "a custom plugin monitor")
config_flag = next(a for a in npd["command"] if a.startswith("--config.custom-plugin-monitor="))
config_path = config_flag.split("=", 1)[1]
check(os.path.dirname(config_path) == mounts["config"] and
      volumes["config"]["configMap"]["name"] == config_map["metadata"]["name"] and
      os.path.basename(config_path) in config_map["data"],
      "node-problem-detector reads the monitor from the mounted ConfigMap")

bin_dir = mounts["valmond-bin"]
copied = pod["initContainers"][0]["command"]
check(env["VALMOND"] == bin_dir + "/valmond" and "/opt/valmond/valmond" in copied,
      "VALMOND names the binary the init container copies")
check(volumes["system-bus"]["hostPath"]["type"] == "Socket" and
      mounts["system-bus"] in ("/var/run/dbus/system_bus_socket", "/run/dbus/system_bus_socket"),
      "the host's system bus is mounted at valmond's default address")

for rule in monitor["rules"]:
    path = rule["path"]
    check(os.path.dirname(path) == bin_dir, "rule runs %s from the mounted tools" % path)
    script = os.path.join(NPD, os.path.basename(path))
    check(os.access(script, os.X_OK) and "/opt/valmond/" + os.path.basename(path) in copied,
          "%s is shipped in contrib and copied by the init container" % os.path.basename(path))
    state = [a.split("=", 1)[1] for a in rule["args"] if a.startswith("--state-file=")]
    check(len(state) == 1 and os.path.dirname(state[0]) == mounts["valmond-state"] and
          volumes["valmond-state"]["hostPath"]["type"] == "DirectoryOrCreate",
          "the state file lies on the node's hostPath")
    # Accepted options: with a call timeout of 0 the run lists nothing,
    # touches no state and exits 0; a rejected option exits 2.
    run = subprocess.run([sys.argv[1]] + rule["args"] + ["--dbus-call-timeout=0"],
                         capture_output=True, text=True,
                         env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent"})
    check(run.returncode == 0 and "failed to list systemd units" in run.stderr,
          "valmond accepts %s (%s)" % (" ".join(rule["args"]), run.stdout.strip() or "ok"))
    check(int(rule["timeout"].rstrip("s")) <= int(monitor["pluginConfig"]["invoke_interval"].rstrip("s")),
          "each run ends before the next is due")

sys.exit(1 if failures else 0)
