// For end-to-end tests of check_valmond: every outcome a plugin can report,
// to be played against any systemd manager.
#ifndef VALMOND_TESTS_SUPPORT_PLUGIN_CASES_H_
#define VALMOND_TESTS_SUPPORT_PLUGIN_CASES_H_

#include <optional>
#include <string>
#include <vector>

namespace valmond::e2e {

struct PluginCase {
  const char* name;
  std::optional<std::string> old_state;  // the state file before the run
  const char* unit_state;                // what a.service is
  std::vector<std::string> args;         // besides --units=a.service
  int status;                            // the plugin's exit status
  std::string line;                      // the plugin's standard output
};

// The cases for a state file at `state` in the directory `dir`.
inline std::vector<PluginCase> PluginCases(const std::string& state, const std::string& dir) {
  const std::string counted = "{\"units\":{\"a.service\":0}}\n";
  return {
      {"ok_first_run",
       std::nullopt,
       "active",
       {"--state-file=" + state},
       0,
       "VALMOND OK - no unit declared failed | 'a.service'=0;;3\n"},
      {"ok_below_threshold",
       counted,
       "failed",
       {"--state-file=" + state},
       0,
       "VALMOND OK - no unit declared failed - failing below the threshold: a.service | "
       "'a.service'=1;;3\n"},
      {"critical_declared",
       counted,
       "failed",
       {"--state-file=" + state, "--failure-threshold=1"},
       2,
       "VALMOND CRITICAL - declared failed: a.service | 'a.service'=-1;;1\n"},
      // Never seen active: a problem from the first check on.
      {"critical_dead_from_the_start",
       std::nullopt,
       "failed",
       {"--state-file=" + state},
       2,
       "VALMOND CRITICAL - not active: a.service (failed) | 'a.service'=-1;;3\n"},
      {"critical_misspelt",
       counted,
       "active",
       {"--state-file=" + state, "--units=a.sevice"},
       2,
       "VALMOND CRITICAL - not listed by systemd: a.sevice | 'a.service'=0;;3 "
       "'a.sevice'=-1;;3\n"},
      {"warning_state_file",
       std::nullopt,
       "active",
       {"--state-file=" + dir + "/file/state.json"},
       1,
       "VALMOND WARNING - units probed, but the state file failed: failed to load state: open " +
           dir + "/file/state.json: not a directory | 'a.service'=0;;3\n"},
      {"warning_directory_not_made",
       std::nullopt,
       "active",
       {"--state-file=/proc/valmond/state.json"},
       1,
       "VALMOND WARNING - units probed, but the state file failed: failed to create "
       "intermediate directories for the state file: mkdir /proc/valmond: no such file or "
       "directory | 'a.service'=0;;3\n"},
      {"unknown_nothing_checked",
       counted,
       "failed",
       {"--state-file=" + state, "--dbus-call-timeout=0"},
       3,
       "VALMOND UNKNOWN - nothing checked: failed to list systemd units: dbus: deadline "
       "exceeded\n"},
      {"unknown_options_rejected",
       counted,
       "failed",
       {"--failure-threshold=-1"},
       3,
       "VALMOND UNKNOWN - options rejected: invalid argument \"-1\" for "
       "\"--failure-threshold\" flag: parsing \"-1\": invalid syntax\n"},
  };
}

}  // namespace valmond::e2e

#endif  // VALMOND_TESTS_SUPPORT_PLUGIN_CASES_H_
