// The result of an operation that can fail: no error on success, else a message text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  static Error none() { return Error(); }

  bool failed() const { return failed_; }
  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }

  // The same failure with context in front: "prefix" + message. No error stays no error.
  Error prefixed(std::string_view prefix) const {
    if (!failed_) return *this;
    return Error(std::string(prefix) + message_);
  }

 private:
  bool failed_ = false;
  std::string message_;
};
