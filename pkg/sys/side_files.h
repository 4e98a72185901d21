// The names of the files valmond keeps beside a state file. Beside
// "state.json" live ".state.json.valmond-lock" (the lock, kept from run to
// run) and, for the moment of a store, ".state.json.valmond-tmp-" and 12
// letters and digits (the new file before it is renamed over the old):
// "000000000000" first, random ones where that is taken. A name too long for the file system to
// hold these is shortened, and a hash of it added.
#ifndef VALMOND_PKG_SYS_SIDE_FILES_H_
#define VALMOND_PKG_SYS_SIDE_FILES_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace valmond::sys {

// The lock file's name for the state file `name`.
std::string LockFileName(std::string_view name);

// A fresh temporary file name for the state file `name`.
std::string TemporaryName(std::string_view name);

// The temporary name a store tries first, the same for every run (of the
// TemporaryName form): a run killed between naming its new file and
// renaming it leaves it there, so the next store, finding the name taken,
// knows to sweep, and no run reads the directory otherwise.
std::string FirstTemporaryName(std::string_view name);

// A temporary file this old cannot belong to a live run, whose store takes
// milliseconds: only then is it removed.
inline constexpr std::chrono::seconds kDeadTemporaryAge = std::chrono::minutes(10);

// Removes from the directory `dir` the temporaries of dead runs beside the
// state file `name`: regular files of the TemporaryName form, owned by `run`
// (this run's user) or `owner` (the state file's), untouched for
// kDeadTemporaryAge. Returns how many it removed.
int SweepDeadTemporaries(int dir, std::string_view name, uid_t run, uid_t owner);

// Whether `candidate` has the form of TemporaryName(name): nothing a person
// would name a file.
bool IsTemporaryName(std::string_view candidate, std::string_view name);

}  // namespace valmond::sys

#endif  // VALMOND_PKG_SYS_SIDE_FILES_H_
