// The result of an operation that can fail: no error on success, else a message text.
// It must be looked at: a dropped error is a compile warning, and a deliberate drop says so
// with ignore(). Success is spelled Error::none() and tested with ok(); `!error` does not
// compile, because it reads as "no error" where it means "succeeded".
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

// Ends the process at once, in every build, with `why` on standard error: for a fault of the
// program itself that would otherwise go on as a wrong result or touch memory it no longer owns.
[[noreturn]] inline void hardStop(const char* why) noexcept {
  std::fputs(why, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
  std::abort();
}

class Error;

// Success as Error::none() spells it: it becomes an Error wherever one is taken, but never a
// Result, whose failure must say why.
struct NoError {
  operator Error() const;
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  static NoError none() { return {}; }

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  explicit operator bool() const { return failed_; }
  bool operator!() const = delete;
  const std::string& message() const { return message_; }

  // The same failure with context in front: "prefix" + message. No error stays no error.
  Error prefixed(std::string_view prefix) const {
    if (!failed_) return *this;
    return Error(std::string(prefix) + message_);
  }

  // Drops the error on purpose; the caller says why beside the call.
  void ignore() const {}

 private:
  friend struct NoError;
  Error() = default;

  bool failed_ = false;
  std::string message_;
};

inline NoError::operator Error() const { return Error(); }
