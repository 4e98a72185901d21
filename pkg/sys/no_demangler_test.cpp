#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <stdexcept>

namespace {

// Lets `exception` escape, as a bug in a program would: the runtime ends
// the process with its message.
void Escape(std::exception_ptr exception) noexcept { std::rethrow_exception(exception); }

// What an operator is left with if a program ever lets an exception escape:
// the type, mangled, and what() word for word.
TEST(UncaughtException, MessageStillNamesTheTypeAndWhatItSays) {
  EXPECT_DEATH(Escape(std::make_exception_ptr(std::runtime_error("the reply was cut short"))),
               "terminate called after throwing an instance of 'St13runtime_error'\n"
               "  what\\(\\):  the reply was cut short");
  EXPECT_DEATH(Escape(std::make_exception_ptr(std::bad_alloc())),
               "terminate called after throwing an instance of 'St9bad_alloc'\n"
               "  what\\(\\):  std::bad_alloc");
}

}  // namespace
