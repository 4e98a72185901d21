// The names of the files valmond keeps beside a state file. Beside
// "state.json" live ".state.json.valmond-lock" (the lock, kept from run to
// run) and, for the moment of a store, ".state.json.valmond-tmp-" and 12
// random letters and digits (the new file before it is renamed over the
// old). A name too long for the file system to hold these is shortened, and
// a hash of it added.
#ifndef VALMOND_CMD_VALMOND_INTERNAL_SIDE_FILES_H_
#define VALMOND_CMD_VALMOND_INTERNAL_SIDE_FILES_H_

#include <string>
#include <string_view>

namespace valmond::internal {

// The lock file's name for the state file `name`.
std::string LockFileName(std::string_view name);

// A fresh temporary file name for the state file `name`.
std::string TemporaryName(std::string_view name);

// Whether `candidate` has the form of TemporaryName(name): nothing a person
// would name a file.
bool IsTemporaryName(std::string_view candidate, std::string_view name);

}  // namespace valmond::internal

#endif  // VALMOND_CMD_VALMOND_INTERNAL_SIDE_FILES_H_
