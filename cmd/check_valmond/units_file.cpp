/*
 * Turns a units file into a list of names. ReadUnitsFile resolves and opens the path, checks the
 * kind and size of what it opened, reads it whole and hands the text to ParseUnitsFile; a failure
 * on the way returns a message and no units.
 */
#include "cmd/check_valmond/units_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/sys/path.h"
#include "pkg/sys/sys_error.h"

namespace valmond::plugin {
namespace {

std::string_view Trimmed(std::string_view text) {
  // Holds "\r", so a file with CRLF line ends gives the same names.
  constexpr std::string_view kSpace = " \t\r\f\v";
  size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

}  // namespace

std::vector<std::string> ParseUnitsFile(std::string_view text) {
  std::vector<std::string> units;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The comment is cut before trimming, so "a.service  # x" leaves no trailing spaces. Without a
    // "#", find gives npos and the line stays whole.
    line = Trimmed(line.substr(0, line.find('#')));
    if (!line.empty()) units.emplace_back(line);
  }
  return units;
}

std::expected<std::vector<std::string>, std::string> ReadUnitsFile(const std::string& path) {
  auto walked = sys::ResolvePath(path, sys::MissingDirectories::kFail);
  if (!walked) {
    return std::unexpected(
        sys::PathFailureText("open", path, walked.error().err, walked.error().refusal));
  }
  struct stat st {};
  auto fd = walked->OpenFile(O_RDONLY, &st);
  if (!fd) {
    return std::unexpected(sys::PathFailureText("open", path, fd.error().err, fd.error().refusal));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(sys::PathErrorText("read", path, EISDIR));
  if (size_t(st.st_size) > kMaxUnitsFileSize) {
    return std::unexpected(sys::PathErrorText("read", path, EFBIG));
  }
  // The spare byte tells a full read from a grown file: 10 bytes get a buffer of 11, so a read
  // still has room to return 0 at the end, and filling the 11th means the file grew.
  std::string text(size_t(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd->get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys::PathErrorText("read", path, errno));
    if (n == 0) break;
    got += size_t(n);
    // Grown since the look: refused rather than read in part.
    if (got == text.size()) return std::unexpected(sys::PathErrorText("read", path, EFBIG));
  }
  text.resize(got);
  return ParseUnitsFile(text);
}

}  // namespace valmond::plugin
