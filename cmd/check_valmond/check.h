// One check, as check_valmond and valmond-textfile make it: a probe as
// valmond's, and the declarations kept beside its state file, with what
// went wrong with either.
#ifndef VALMOND_CMD_CHECK_VALMOND_CHECK_H_
#define VALMOND_CMD_CHECK_VALMOND_CHECK_H_

#include <expected>
#include <optional>
#include <string>

#include "cmd/check_valmond/report.h"
#include "cmd/valmond/options.h"
#include "pkg/logging/core.h"

namespace valmond::plugin {

// The first ERROR record about the state file or the declarations, as
// "message: error". A state file that is not there yet is a first check.
class StateFailures {
 public:
  void Observe(const logging::Record& record);
  const std::optional<std::string>& first() const { return first_; }
  // Whether a store failed: the counters kept are not this check's.
  bool store_failed() const { return store_failed_; }

 private:
  std::optional<std::string> first_;
  bool store_failed_ = false;
};

// Probes with `options`, then applies the probe to the declarations and
// stores them, all under the state file's lock. The state file's records go
// through internal::Logger, which the caller sets; `failures` must observe
// them. Where the units could not be listed, the listing's error.
std::expected<Check, std::string> RunCheck(const Options& options, const StateFailures& failures);

}  // namespace valmond::plugin

#endif  // VALMOND_CMD_CHECK_VALMOND_CHECK_H_
