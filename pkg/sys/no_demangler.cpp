// Linked into each program in place of the C++ runtime's demangler.
//
// With the runtime linked in, its only use of the demangler is the message
// of an uncaught exception, and for that it brings 50 KB of code and
// tables: a fifth of the packaged program, mapped at every run. This one
// declines every name, as the runtime's own does one it cannot read, so the
// message gives the type as the compiler wrote it ("St9bad_alloc" for
// std::bad_alloc) and still gives what() in full.
#include <cstddef>

// The C++ ABI's interface, as <cxxabi.h> declares it (a name the ABI
// reserves for the runtime, which this stands in for).
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" char* __cxa_demangle(const char* /*mangled*/, char* /*buffer*/, std::size_t* /*length*/,
                                int* status) {
  if (status != nullptr) *status = -2;  // "not a valid name under the C++ ABI"
  return nullptr;
}
