// Whole files, read and written by tests (unit and end-to-end alike).
#ifndef VALMOND_TESTS_SUPPORT_FILES_H_
#define VALMOND_TESTS_SUPPORT_FILES_H_

#include <fstream>
#include <ios>
#include <sstream>
#include <string>
#include <string_view>

namespace valmond::testing {

// The file's bytes; `missing` where it cannot be opened.
inline std::string ReadFileOr(const std::string& path, const std::string& missing = "") {
  std::ifstream in(path, std::ios::binary);
  if (!in) return missing;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes or truncates the file and writes `text` into it.
inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace valmond::testing

#endif  // VALMOND_TESTS_SUPPORT_FILES_H_
