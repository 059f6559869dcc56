// A value or the error that kept it from being made: what an operation with a result returns
// in place of an out-parameter beside an Error.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "common/error.h"

// The two faults a Result stops the program for, out of line and without arguments: their
// checks sit at every use, and each costs the shipped file a few bytes only.
[[noreturn]] void resultFromSuccess() noexcept;
[[noreturn]] void failedResultRead() noexcept;

template <typename T>
class [[nodiscard]] Result {
 public:
  template <typename U>
    requires std::is_convertible_v<U&&, T> && (!std::is_same_v<std::remove_cvref_t<U>, Error>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, NoError>)
  Result(U&& value) : value_(std::forward<U>(value)), error_(Error::none()) {}
  // `error` must be a failure: a result without a value always says why. Success spelled
  // Error::none() does not compile; an Error that holds success is known only at run time,
  // and stops the program in every build rather than becoming a failure without a reason.
  Result(Error error) : error_(std::move(error)) {
    if (!error_.failed()) resultFromSuccess();
  }
  Result(NoError) = delete;

  bool ok() const { return value_.has_value(); }
  bool failed() const { return !value_.has_value(); }
  const Error& error() const { return error_; }

  // Only on success: reading the value of a failure is a fault of the caller, and stops the
  // program in every build.
  T& value() {
    if (!value_) failedResultRead();
    return *value_;
  }
  const T& value() const {
    if (!value_) failedResultRead();
    return *value_;
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }

 private:
  std::optional<T> value_;
  Error error_;
};
