# A Nomad system job whose service carries a script check running
# check_valmond on every client. The check runs inside the task, here a
# raw_exec task on the host (the client must enable the raw_exec plugin),
# so the plugin, valmond and the system bus are the host's, and it runs as
# root: a run may then take 25 s to connect to the bus, 25 s more to reach
# systemd directly, 10 s waiting for another run over its state file and
# the call timeout (10 s): 70 s, within the plugin's -t 75, within the
# check's timeout.
job "valmond" {
  type = "system"

  group "probe" {
    task "idle" {
      driver = "raw_exec"
      config {
        command = "/bin/sleep"
        args    = ["infinity"]
      }
    }

    service {
      name     = "systemd-units"
      provider = "consul"
      task     = "idle"

      check {
        type    = "script"
        name    = "valmond"
        task    = "idle"
        command = "/usr/lib/nagios/plugins/check_valmond"
        # Options only: the command above is the plugin itself.
        args = [
          "-t", "75",
          "--units=nginx.service,postgresql.service",
          "--dbus-call-timeout=10s",
          "--state-file=/var/lib/valmond/nomad-state.json",
        ]
        interval = "90s"
        timeout  = "80s"
      }
    }
  }
}
