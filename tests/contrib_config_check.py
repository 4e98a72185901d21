#!/usr/bin/env python3
"""Checks the integration files that no engine here runs (Consul, Nomad,
Kubernetes with node-problem-detector, the Zabbix template) and the
definitions for the engines the booted tests run: each
parses, runs contrib's plugin with options valmond accepts, and gives every
timeout room for the worst case of what it wraps.

Usage: contrib_config_check.py VALMOND_BINARY; exits 77 (skipped) without
python3-yaml, or 1 instead where VALMOND_REQUIRE_ALL is set."""
import json
import os
import re
import subprocess
import sys

try:
    import yaml
except ImportError:
    print("skipped: needs python3-yaml")
    sys.exit(1 if os.environ.get("VALMOND_REQUIRE_ALL") else 77)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
CONTRIB = os.path.join(ROOT, "contrib")
PLUGIN = "/usr/lib/nagios/plugins/check_valmond"  # where the package puts it
CONNECT, LOCK = 25, 10  # valmond's bounds on connecting and on the lock wait
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


def seconds(text):
    match = re.fullmatch(r"(\d+)s", text)
    return int(match.group(1)) if match else None


def hcl(text):
    """The blocks, attributes, strings and lists of the HCL in a Nomad job."""
    tokens = re.findall(r'#[^\n]*|"(?:[^"\\]|\\.)*"|[A-Za-z_][\w-]*|\d+|[{}\[\]=,]', text)
    tokens = [t for t in tokens if not t.startswith("#")]
    at = 0

    def value():
        nonlocal at
        token = tokens[at]
        at += 1
        if token.startswith('"'):
            return json.loads(token)
        if token == "[":
            items = []
            while tokens[at] != "]":
                items.append(value())
                if tokens[at] == ",":
                    at += 1
            at += 1
            return items
        return token

    def body():
        nonlocal at
        block = {}
        while at < len(tokens) and tokens[at] != "}":
            name = tokens[at]
            at += 1
            if tokens[at] == "=":
                at += 1
                block[name] = value()
                continue
            labels = []
            while tokens[at] != "{":
                labels.append(json.loads(tokens[at]))
                at += 1
            at += 1
            block.setdefault(name, []).append(dict(body(), _labels=labels))
            at += 1
        return block

    return body()


def check_run(where, command, args, engine_timeout, as_root):
    """The command is the plugin, its -t bounds valmond's worst case, and the
    engine waits longer than -t."""
    check(command == PLUGIN or command.endswith("/check_valmond_npd"),
          "%s runs the plugin (%s)" % (where, command))
    check(args[:1] == ["-t"] and args[1].isdigit(), "%s gives the plugin -t first" % where)
    plugin_timeout = int(args[1])
    options = args[2:]
    check(not any(a.endswith("check_valmond") for a in options),
          "%s passes valmond no stray path" % where)
    call = [seconds(a.split("=", 1)[1]) for a in options if a.startswith("--dbus-call-timeout=")]
    call = call[-1] if call else 60
    worst = CONNECT * (2 if as_root else 1) + LOCK + call
    check(worst <= plugin_timeout < engine_timeout,
          "%s: valmond's worst case %d s <= -t %d s < the engine's %d s"
          % (where, worst, plugin_timeout, engine_timeout))
    # Accepted: with a call timeout of 0 the run lists nothing, touches no
    # state and exits 0; a rejected option exits 2.
    run = subprocess.run([sys.argv[1]] + options + ["--dbus-call-timeout=0"],
                         capture_output=True, text=True,
                         env={"DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent"})
    check(run.returncode == 0 and "failed to list systemd units" in run.stderr,
          "%s: valmond accepts %s %s" % (where, " ".join(options), run.stdout.strip()))


# -- check_valmond's own default -t: above a run's worst case as a user
# other than root with the default call timeout of the examples (10 s), and
# under the 60 s a Nagios-style engine gives a check by default.
default_t = int(re.search(r"kDefaultTimeout = (\d+);",
                          open(os.path.join(ROOT, "cmd", "check_valmond", "plugin_args.h")).read()).group(1))
check(CONNECT + LOCK + 10 <= default_t < 60,
      "check_valmond: its default -t %d s covers a user's run (%d s) within an engine's 60 s"
      % (default_t, CONNECT + LOCK + 10))

# -- Consul: a script check (as the consul user).
consul = json.load(open(os.path.join(CONTRIB, "consul", "valmond.json")))["check"]
check_run("consul", consul["args"][0], consul["args"][1:], seconds(consul["timeout"]), False)
check(seconds(consul["timeout"]) <= seconds(consul["interval"]), "consul: a check ends before the next")

# -- Nomad: a script check in a raw_exec task (as root).
job = hcl(open(os.path.join(CONTRIB, "nomad", "valmond.nomad.hcl")).read())["job"][0]
group = job["group"][0]
service = group["service"][0]
nomad = service["check"][0]
tasks = [t["_labels"][0] for t in group["task"]]
check(nomad["type"] == "script" and nomad["task"] in tasks and group["task"][0]["driver"] == "raw_exec",
      "nomad: a script check in the job's raw_exec task")
check_run("nomad", nomad["command"], nomad["args"], seconds(nomad["timeout"]), True)
check(seconds(nomad["timeout"]) <= seconds(nomad["interval"]), "nomad: a check ends before the next")

# -- Nagios: the command definition (the nagios user).
nagios = open(os.path.join(CONTRIB, "nagios", "valmond.cfg")).read()
line = re.search(r"command_line\s+(.*)", nagios).group(1).split()
line = [a.replace("$ARG1$", "a.service").replace("$SERVICEDESC$", "units") for a in line]
check_run("nagios", line[0], line[1:], 60, False)
check(all(a.startswith("--state-file=/var/lib/nagios4/") for a in line if a.startswith("--state-file")),
      "nagios: the state file lies where the nagios user may write")

# -- NRPE: one command line (the nagios user); check_nrpe's -t on the
# server, as its comment gives it, is what waits for it.
nrpe = open(os.path.join(CONTRIB, "nrpe", "valmond-nrpe.cfg")).read()
line = re.search(r"^command\[check_valmond\]=(.*)$", nrpe, re.M).group(1).split()
server_wait = int(re.search(r"check_nrpe -H \S+ -t (\d+)", nrpe).group(1))
check_run("nrpe", line[0], line[1:], server_wait, False)
check(server_wait < 60, "nrpe: check_nrpe's -t %d s within NRPE's command_timeout and Nagios's 60 s"
      % server_wait)
check(all(a.startswith("--state-file=/var/lib/nagios/") for a in line if a.startswith("--state-file")),
      "nrpe: the state file lies in the nagios user's home")

# -- Icinga 2: the CheckCommand's arguments with its default vars (the
# nagios user).
icinga = open(os.path.join(CONTRIB, "icinga2", "valmond-icinga2.conf")).read()
defaults = dict(re.findall(r'vars\.(valmond_\w+) = "?([^"\n]*)"?', icinga))
defaults["valmond_state_file"] = defaults["valmond_state_file"].replace("$service.name$", "units")
argv = ["-t", defaults["valmond_timeout"]]
for key, var in re.findall(r'"(--[\w-]+)" = \{\s*value = "\$(\w+)\$"', icinga):
    argv.append("%s=%s" % (key, defaults[var]))
check_run("icinga2", PLUGIN, argv, seconds(re.search(r"timeout = (\d+s)", icinga).group(1)), False)

# -- monit: a check program (root).
monit = open(os.path.join(CONTRIB, "monit", "valmond-monit")).read()
line = re.search(r'with path "([^"]*)"', monit).group(1).split()
check_run("monit", line[0], line[1:], int(re.search(r"with timeout (\d+) seconds", monit).group(1)), True)
check(sorted(re.findall(r"if status = (\d)", monit)) == ["1", "2", "3"],
      "monit: alerts on WARNING, CRITICAL and UNKNOWN")

# -- Zabbix agent (the zabbix user): the agent's cap is below valmond's
# worst case, so the plugin's -t must end valmond before the agent gives up;
# the template polls the key the agent answers.
zabbix = open(os.path.join(CONTRIB, "zabbix", "valmond-zabbix.conf")).read()
agent_cap = int(re.search(r"^Timeout=(\d+)$", zabbix, re.M).group(1))
key, command = re.search(r"^UserParameter=([\w.]+)\[\*\],(.*)$", zabbix, re.M).groups()
line = re.search(r"\$\((\S+ .*?)\);", command).group(1).replace('"$1"', "a.service").split()
plugin_timeout = int(line[2])
check(line[0] == PLUGIN and line[1] == "-t" and plugin_timeout < agent_cap <= 30,
      "zabbix: the plugin's -t %d s ends valmond within the agent's Timeout %d s (at most 30)"
      % (plugin_timeout, agent_cap))
template = yaml.safe_load(open(os.path.join(CONTRIB, "zabbix", "valmond-zabbix-template.yaml")))
items = template["zabbix_export"]["templates"][0]["items"]
check(items[0]["key"].startswith(key + "[") and items[1]["master_item"]["key"] == items[0]["key"],
      "zabbix: the template polls %s and reads the status from it" % key)
triggers = [t for item in items for t in item.get("triggers", [])]
critical = [t for t in triggers if "valmond.status)=2" in t["expression"]]
text_item = [i for i in items if i["key"] == "valmond.text"]
check(len(critical) == 1 and len(text_item) == 1 and "valmond.text" in critical[0]["expression"]
      and critical[0].get("opdata") == "{ITEM.LASTVALUE2}",
      "zabbix: a trigger fires on a unit not running, and its operational data names the units")
pattern, group = text_item[0]["preprocessing"][0]["parameters"] if text_item else ("", "")
sample = "2|VALMOND CRITICAL - not active: a.service (failed) | 'a.service'=-1;;3"
got = re.sub(r"\\1", lambda _: (re.search(pattern, sample) or re.match("", "")).group(1) or "", group)
check(got == "not active: a.service (failed)",
      "zabbix: the problem item keeps the check's text without its performance data (%r)" % got)

# -- node-problem-detector (root in the pod).
NPD = os.path.join(CONTRIB, "node-problem-detector")
monitor = json.load(open(os.path.join(NPD, "valmond-monitor.json")))
docs = list(yaml.safe_load_all(open(os.path.join(NPD, "daemonset.yaml"))))
kinds = {d["kind"]: d for d in docs}
config_map, daemon_set = kinds["ConfigMap"], kinds["DaemonSet"]
pod = daemon_set["spec"]["template"]["spec"]
npd = pod["containers"][0]
mounts = {m["name"]: m["mountPath"] for m in npd["volumeMounts"]}
volumes = {v["name"]: v for v in pod["volumes"]}
env = {e["name"]: e.get("value") for e in npd["env"]}

check(json.loads(config_map["data"]["valmond-monitor.json"]) == monitor,
      "npd: the ConfigMap holds valmond-monitor.json as it is")
binding = kinds.get("ClusterRoleBinding", {})
check(kinds.get("ServiceAccount", {}).get("metadata", {}).get("name") == pod["serviceAccountName"] and
      binding.get("roleRef", {}).get("name") == "system:node-problem-detector" and
      binding["subjects"][0]["name"] == pod["serviceAccountName"],
      "npd: its ServiceAccount is bound to the ClusterRole system:node-problem-detector")
for container in pod["containers"] + pod["initContainers"]:
    context = container.get("securityContext", {})
    check(context.get("readOnlyRootFilesystem") is True and context["capabilities"]["drop"] == ["ALL"],
          "npd: %s runs read-only with every capability dropped" % container["name"])
condition = monitor["conditions"][0]
check(condition["type"].endswith("Failed") and condition["reason"].startswith("No"),
      "npd: the condition names the problem (%s), true when it is present" % condition["type"])
config_path = next(a for a in npd["command"]
                   if a.startswith("--config.custom-plugin-monitor=")).split("=", 1)[1]
check(os.path.dirname(config_path) == mounts["config"] and
      os.path.basename(config_path) in config_map["data"],
      "npd: node-problem-detector reads the monitor from the mounted ConfigMap")
bin_dir = mounts["valmond-bin"]
copied = pod["initContainers"][0]["command"]
check("/opt/valmond/check_valmond" in copied and "VALMOND" not in env,
      "npd: the init container copies check_valmond, which probes by itself")
check(volumes["system-bus"]["hostPath"]["type"] == "Socket" and
      mounts["system-bus"] == "/var/run/dbus/system_bus_socket",
      "npd: the host's system bus is mounted at valmond's default address")
interval = seconds(monitor["pluginConfig"]["invoke_interval"])
for rule in monitor["rules"]:
    path = rule["path"]
    check(os.path.dirname(path) == bin_dir and "/opt/valmond/" + os.path.basename(path) in copied,
          "npd: the rule runs %s from the tools the init container copies" % path)
    state = [a.split("=", 1)[1] for a in rule["args"] if a.startswith("--state-file=")]
    check(len(state) == 1 and os.path.dirname(state[0]) == mounts["valmond-state"],
          "npd: the state file lies on the node's hostPath")
    check_run("npd", path, rule["args"], seconds(rule["timeout"]), True)
    check(seconds(rule["timeout"]) <= seconds(monitor["pluginConfig"]["timeout"]) <= interval,
          "npd: each run ends before the next is due")

print("contrib: %d checks failed" % len(failures) if failures else "contrib: every check passed")
sys.exit(1 if failures else 0)
