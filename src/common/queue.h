// A bounded blocking queue: push waits while full, pop waits while empty.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "common/error.h"
#include "common/sync.h"

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  void push(T value) {
    UniqueLock lock(mutex_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
  }

  T pop() {
    UniqueLock lock(mutex_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    T value = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return value;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable Mutex mutex_;
  ConditionVariable notFull_, notEmpty_;
  std::deque<T> items_;
};

using ErrorQueue = BoundedQueue<Error>;
