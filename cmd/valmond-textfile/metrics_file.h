// Where valmond-textfile puts its metrics: DIRECTORY/valmond.prom, made
// beside its place and renamed over it, so that the collector never reads
// half of it. The directory is reached under the trust rule (pkg/sys/trust.h,
// rule 7 included), so that no user who may write on the way can steer the
// file into another directory.
#ifndef VALMOND_CMD_VALMOND_TEXTFILE_METRICS_FILE_H_
#define VALMOND_CMD_VALMOND_TEXTFILE_METRICS_FILE_H_

#include <expected>
#include <string>
#include <string_view>

namespace valmond::plugin {

inline constexpr std::string_view kMetricsFile = "valmond.prom";

// Writes `text` to `directory`/valmond.prom, mode 0644 for the collector's
// user; or the error's text, with nothing left behind.
std::expected<void, std::string> WriteMetricsFile(const std::string& directory,
                                                  std::string_view text);

}  // namespace valmond::plugin

#endif  // VALMOND_CMD_VALMOND_TEXTFILE_METRICS_FILE_H_
