// For tests that need what a machine may lack: root, the right to mount, a
// real systemd. Where it is missing such a test skips, saying what is
// missing; where the run requires every test (VALMOND_REQUIRE_ALL set, as CI
// and scripts/test.sh as root do) it fails instead, saying the same.
#ifndef VALMOND_TESTS_SUPPORT_REQUIRE_H_
#define VALMOND_TESTS_SUPPORT_REQUIRE_H_

#include <linux/capability.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pkg/sys/identity.h"

namespace valmond::testing {

inline bool EveryTestRequired() { return std::getenv("VALMOND_REQUIRE_ALL") != nullptr; }

// Whether this build runs under AddressSanitizer, which cannot work under an
// address-space limit or inside a service's sandbox.
inline bool BuiltWithSanitizers() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// "" in a build without AddressSanitizer, else that and `why` it is needed.
inline std::string MissingPlainBuild(const std::string& why) {
  return BuiltWithSanitizers() ? "needs a build without AddressSanitizer, which " + why : "";
}

// "" when this process runs as root, else what is missing and `why`.
inline std::string MissingRoot(const std::string& why) {
  return ::geteuid() == 0 ? "" : "needs root " + why;
}

// "" when this process may mount (root with CAP_SYS_ADMIN), else what is
// missing and `why`.
inline std::string MissingMount(const std::string& why) {
  if (::geteuid() != 0) return "needs root " + why;
  return sys::HasCapability(CAP_SYS_ADMIN) ? "" : "needs CAP_SYS_ADMIN " + why;
}

}  // namespace valmond::testing

// Skips the test, or fails it where every test is required, when `missing`
// (an expression giving what is missing, or "") is not empty.
#define VALMOND_NEEDS(missing)                                                       \
  if (std::string valmond_missing = (missing); !valmond_missing.empty()) {           \
    if (::valmond::testing::EveryTestRequired()) {                                   \
      FAIL() << valmond_missing << " (every test is required: VALMOND_REQUIRE_ALL)"; \
    }                                                                                \
    GTEST_SKIP() << valmond_missing;                                                 \
  }

#endif  // VALMOND_TESTS_SUPPORT_REQUIRE_H_
