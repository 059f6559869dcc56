// The program's own terminate handler, linked into this test as into the program: an exception
// that escapes ends the process through abort after a short report on standard error.
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

namespace {

void fail() { throw std::runtime_error("disk on fire"); }
void failWithoutHandler() noexcept { fail(); }

TEST(TerminateDeathTest, ReportsAnEscapingExceptionsTextAndAborts) {
  EXPECT_DEATH(failWithoutHandler(), "^terminate called after throwing an exception\\s+what\\(\\):  disk on fire\\s");
}

TEST(TerminateDeathTest, ReportsATerminateWithoutAnException) {
  EXPECT_DEATH(std::terminate(), "^terminate called without an active exception\\s");
}

}  // namespace
