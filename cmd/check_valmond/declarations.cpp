#include "cmd/check_valmond/declarations.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "cmd/valmond/internal/side_files.h"
#include "cmd/valmond/internal/state.h"
#include "cmd/valmond/internal/units.h"
#include "cmd/valmond/internal/updater.h"
#include "pkg/sys/path.h"

namespace valmond::plugin {
namespace {

// The declarations' path: beside the file the state path's walk ended on
// (after its links), walked from there. A walk that stopped at a directory
// still to be made is walked again, since the state file's store has made
// it by now.
internal::StatePath BesideStateFile(const internal::StatePath& state) {
  if (!state.walked && state.walked.error().MissingDirectory()) {
    internal::StatePath again = internal::FindStateFile(state.text);
    if (again.walked) return BesideStateFile(again);
  }
  if (!state.walked) return {state.text, std::unexpected(state.walked.error())};
  const sys::ResolvedPath& at = *state.walked;
  std::string name = internal::DeclarationsFileName(at.name);
  return internal::FindStateFile(sys::JoinPath(at.dir_text.empty() ? "." : at.dir_text, name));
}

bool Exists(const internal::StatePath& path) {
  if (!path.walked) return true;  // let the read say what is wrong
  struct stat st {};
  return ::fstatat(path.walked->dir.get(), path.walked->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
             0 ||
         errno != ENOENT;
}

}  // namespace

Declarations::Declarations(const internal::StatePath& state) : path_(BesideStateFile(state)) {
  if (Exists(path_)) held_ = internal::ReportLoad(internal::ReadStateFrom(path_));
}

void Declarations::Apply(const internal::UnitStatuses& statuses,
                         const std::vector<std::string>& declared, int64_t now) {
  for (const auto& [unit, status] : statuses) {
    if (internal::isActive(status)) changed_ |= held_.Units.erase(unit) > 0;
  }
  for (const std::string& unit : declared) {
    held_.Units[unit] = now;
    changed_ = true;
  }
}

void Declarations::Store() {
  if (changed_) internal::StoreTo(held_, path_);
}

}  // namespace valmond::plugin
