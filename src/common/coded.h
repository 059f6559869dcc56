// A value or the Windows error code that kept it from being made: what the Windows helpers
// return in place of a handle beside a DWORD& error, a bool beside GetLastError or a 0 that
// means "done". Codes stay codes inside a room and become an Error's text once, where the
// room hands its result out (Result<T> is the form with the text). Platform-neutral, so the
// decisions that read codes (the guard's loop) build and run natively.
#pragma once

#include <cstdint>
#include <utility>

// Reading the value of a failure is the same fault as a Result's (common/result.cpp), with its text.
[[noreturn]] void failedResultRead() noexcept;

// A failure's code: a Windows error code, or one of the program's own (applicationCode). It may
// be 0 when the call failed without setting one: that is still a failure, and reads as the
// system's text for 0, as it always did.
struct FailureCode {
  uint32_t code;
};
constexpr FailureCode failedWith(uint32_t code) noexcept { return {code}; }

// A code of the program's own, for an outcome no Windows call reports: bit 29 is reserved for
// codes an application defines, and no system error code has it set ("Last-Error Code").
constexpr uint32_t applicationCode(uint32_t n) noexcept { return 0x20000000u | n; }

// T is default-constructible (a failure holds an empty one: an invalid handle, an empty text),
// which keeps the type as small as its T: no engaged flag to test on every destruction.
template <typename T>
class [[nodiscard]] Coded {
 public:
  Coded(T&& value) : value_(std::move(value)) {}
  Coded(const T& value) : value_(value) {}
  Coded(FailureCode failure) : failed_(true), code_(failure.code) {}

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  // The failure's code; 0 on success.
  uint32_t code() const { return code_; }

  // Only on success: reading the value of a failure is a fault of the caller, and stops the
  // program in every build.
  T& value() {
    if (failed_) failedResultRead();
    return value_;
  }
  const T& value() const {
    if (failed_) failedResultRead();
    return value_;
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  // The value, or the empty T a failure holds, where that is the caller's safe answer to a failure.
  T valueOrEmpty() && { return std::move(value_); }

 private:
  T value_{};
  bool failed_ = false;
  uint32_t code_ = 0;
};

// An action with no value: done (`return {};`) or the code it failed with.
template <>
class [[nodiscard]] Coded<void> {
 public:
  Coded() = default;
  Coded(FailureCode failure) : failed_(true), code_(failure.code) {}

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  uint32_t code() const { return code_; }

 private:
  bool failed_ = false;
  uint32_t code_ = 0;
};
