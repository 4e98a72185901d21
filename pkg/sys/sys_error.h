// Texts for operating-system failures, in the form operators read in logs:
// "open /run/x.json: no such file or directory".
#ifndef VALMOND_PKG_SYS_SYS_ERROR_H_
#define VALMOND_PKG_SYS_SYS_ERROR_H_

#include <string>
#include <string_view>

namespace valmond::sys {

// Failures of our own that have no errno value; negative, so that they never
// clash with one.
inline constexpr int kShortWrite = -1;      // write(2) stopped short without an error
inline constexpr int kNotRegularFile = -2;  // a FIFO, socket or device where a file belongs

// The system's description of errno value `err`, starting in lower case, or
// the text of one of the failures above.
std::string ErrnoText(int err);

// "<op> <path>: <errno text>".
std::string PathErrorText(std::string_view op, std::string_view path, int err);

// "<op> <path>: <reason>", for a refusal of our own (the trust rule's).
std::string PathRefusalText(std::string_view op, std::string_view path, std::string_view reason);

// PathRefusalText where there is a `refusal`, else PathErrorText with `err`.
std::string PathFailureText(std::string_view op, std::string_view path, int err,
                            std::string_view refusal);

}  // namespace valmond::sys

#endif  // VALMOND_PKG_SYS_SYS_ERROR_H_
