// Names and printed forms for the cases of table-driven tests, so that test
// listings and failures say which case it is, the same in every build.
#ifndef VALMOND_TESTS_SUPPORT_CASE_NAME_H_
#define VALMOND_TESTS_SUPPORT_CASE_NAME_H_

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace valmond::testing {

inline std::string CaseText(std::string_view text) { return std::string(text); }
template <typename Arg>
std::string CaseText(const std::vector<Arg>& args) {
  std::string text;
  for (const Arg& arg : args) (text += text.empty() ? "" : " ") += arg;
  return text;
}

// "<index>_<text>": the text's letters and digits, each other run of bytes
// as one '_', cut short; the index keeps names unique and in table order.
inline std::string CaseName(size_t index, std::string_view text) {
  std::string name = (index < 10 ? "0" : "") + std::to_string(index) + "_";
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name.push_back(c);
    } else if (name.back() != '_') {
      name.push_back('_');
    }
    if (name.size() >= 40) break;
  }
  while (name.back() == '_') name.pop_back();
  return name;
}

}  // namespace valmond::testing

// In a test's namespace, after the case type: prints a `Case` as its `field`
// (gtest finds PrintTo by argument-dependent lookup).
#define VALMOND_PRINT_CASE_AS(Case, field)                                \
  [[maybe_unused]] inline void PrintTo(const Case& c, std::ostream* os) { \
    *os << '"' << ::valmond::testing::CaseText(c.field) << '"';           \
  }

// The name generator for INSTANTIATE_TEST_SUITE_P: each case named by `field`.
#define VALMOND_CASE_NAMES(field)                                                        \
  [](const auto& info) {                                                                 \
    return ::valmond::testing::CaseName(info.index,                                      \
                                        ::valmond::testing::CaseText(info.param.field)); \
  }

#endif  // VALMOND_TESTS_SUPPORT_CASE_NAME_H_
