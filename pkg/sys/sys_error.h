// Texts for operating-system failures, in the form operators read in logs:
// "open /run/x.json: no such file or directory".
#ifndef VALMOND_PKG_SYS_SYS_ERROR_H_
#define VALMOND_PKG_SYS_SYS_ERROR_H_

#include <string>
#include <string_view>

namespace valmond::sys {

// The system's description of errno value `err`, starting in lower case.
std::string ErrnoText(int err);

// "<op> <path>: <errno text>".
std::string PathErrorText(std::string_view op, std::string_view path, int err);

}  // namespace valmond::sys

#endif  // VALMOND_PKG_SYS_SYS_ERROR_H_
