// The program's own terminate handler and the runtime's throw helpers, linked into this test as
// into the program: an exception that escapes ends the process through abort after a short report
// on standard error, and a misused string or container throws what names the call.
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void fail() { throw std::runtime_error("disk on fire"); }
void failWithoutHandler() noexcept { fail(); }

TEST(TerminateDeathTest, ReportsAnEscapingExceptionsTextAndAborts) {
  EXPECT_DEATH(failWithoutHandler(), "^terminate called after throwing an exception\\s+what\\(\\):  disk on fire\\s");
}

TEST(TerminateDeathTest, ReportsATerminateWithoutAnException) {
  EXPECT_DEATH(std::terminate(), "^terminate called without an active exception\\s");
}

// The helpers' exceptions carry the text the runtime's headers give, and stop the program the
// same way when nothing catches them.
TEST(ThrowHelpers, AMisusedStringOrContainerThrowsWhatNamesTheCall) {
  volatile std::size_t beyond = 5;
  std::string text("ab");
  std::vector<int> numbers;
  const struct {
    const char* call;
    void (*misuse)(std::string&, std::vector<int>&, std::size_t);
    const char* what;
  } cases[] = {
      {"string::at", [](std::string& s, std::vector<int>&, std::size_t n) { (void)s.at(n); },
       "basic_string::at: __n (which is %zu) >= this->size() (which is %zu)"},
      {"string::substr", [](std::string& s, std::vector<int>&, std::size_t n) { (void)s.substr(n); },
       "%s: __pos (which is %zu) > this->size() (which is %zu)"},
      {"vector::at", [](std::string&, std::vector<int>& v, std::size_t n) { (void)v.at(n); },
       "vector::_M_range_check: __n (which is %zu) >= this->size() (which is %zu)"},
      {"vector::reserve", [](std::string&, std::vector<int>& v, std::size_t) { v.reserve(v.max_size() + 1); },
       "vector::reserve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    try {
      c.misuse(text, numbers, beyond);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
  try {
    (void)std::vector<char>(static_cast<std::size_t>(-1) / 2);
    ADD_FAILURE() << "no exception";
  } catch (const std::bad_alloc&) {
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
  }
}

void misuseWithoutHandler() noexcept {
  std::string s;
  volatile std::size_t beyond = 1;
  (void)s.at(beyond);
}

TEST(TerminateDeathTest, AMisusedStringStopsTheProgramWithTheCallsText) {
  EXPECT_DEATH(misuseWithoutHandler(), "^terminate called after throwing an exception\\s+what\\(\\):  basic_string::at: ");
}

}  // namespace
