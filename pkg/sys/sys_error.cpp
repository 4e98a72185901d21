/*
 * Turns error codes and ready-made reasons into one-line messages for a log. The path messages all
 * end in PathRefusalText, which alone sets their layout.
 */
#include "pkg/sys/sys_error.h"
#include <cstring>

#include <cctype>
#include <string>
#include <string_view>

namespace valmond::sys {

std::string ErrnoText(int err) {
  if (err == kShortWrite) return "short write";
  if (err == kNotRegularFile) return "not a regular file";
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  // Only a capital followed by a lower-case letter is lowered: "No such file" becomes "no such
  // file", while a text that opens with an acronym keeps its capitals. The size check guards
  // text[1].
  if (!text.empty() && text.size() > 1 && std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  return PathRefusalText(op, path, ErrnoText(err));
}

std::string PathRefusalText(std::string_view op, std::string_view path, std::string_view reason) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return text;
}

std::string PathFailureText(std::string_view op, std::string_view path, int err,
                            std::string_view refusal) {
  return refusal.empty() ? PathErrorText(op, path, err) : PathRefusalText(op, path, refusal);
}

}  // namespace valmond::sys
