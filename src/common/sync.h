// Locks and condition variables for the code that builds on every platform: the standard
// types natively; on Windows the system's own SRW locks and condition variables, smaller in
// the program than the standard types, which the toolchain's win32 thread model lacks. Both are
// used the same way, with std::lock_guard, and UniqueLock where a condition variable waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/monoclock.h"

#ifdef _WIN32

// A slim reader/writer lock taken exclusively: not recursive, never fails.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock();
  void unlock();

 private:
  friend class ConditionVariable;
  void* lock_ = nullptr;  // an SRWLOCK: one pointer, zero when free (SRWLOCK_INIT)
};

// Holds the lock for its scope, as std::unique_lock does, without its checks for a lock that
// is missing or already held: they can throw std::system_error, and that alone would link the
// runtime's system-error machinery into the shipped file.
class UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) : mutex_(&mutex) { mutex.lock(); }
  ~UniqueLock() { mutex_->unlock(); }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  Mutex* mutex() const { return mutex_; }

 private:
  Mutex* mutex_;
};

class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;
  void notify_one();
  void notify_all();
  // Releases the held lock while waiting; may return without a notification.
  void wait(UniqueLock& lock);
  template <typename Predicate>
  void wait(UniqueLock& lock, Predicate ready) {
    while (!ready()) wait(lock);
  }
  // Waits until `ready` holds or `deadline` passes; returns `ready()` as it last stood.
  template <typename Predicate>
  bool wait_until(UniqueLock& lock, MonotonicClock::time_point deadline, Predicate ready) {
    while (!ready()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - MonotonicClock::now()).count();
      if (left <= 0) return ready();
      waitMilliseconds(lock, static_cast<unsigned long>(std::min<long long>(left, 0x7fffffff)));
    }
    return true;
  }

 private:
  // At most `ms` milliseconds; may return early.
  void waitMilliseconds(UniqueLock& lock, unsigned long ms);
  void* variable_ = nullptr;  // a CONDITION_VARIABLE: one pointer, zero when made
};

#else

#include <condition_variable>

using Mutex = std::mutex;
using ConditionVariable = std::condition_variable;
using UniqueLock = std::unique_lock<std::mutex>;

#endif
