// Locks and condition variables for the code that builds on every platform: the standard
// types natively; on Windows the system's own SRW locks and condition variables, smaller in
// the program than the standard types over the runtime's POSIX-thread emulation. Both are
// used the same way, with std::lock_guard and std::unique_lock.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>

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

class ConditionVariable {
 public:
  ConditionVariable() = default;
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;
  void notify_one();
  void notify_all();
  // Releases the held lock while waiting; may return without a notification.
  void wait(std::unique_lock<Mutex>& lock);
  template <typename Predicate>
  void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
    while (!ready()) wait(lock);
  }
  // Waits until `ready` holds or `deadline` passes; returns `ready()` as it last stood.
  template <typename Predicate>
  bool wait_until(std::unique_lock<Mutex>& lock, std::chrono::steady_clock::time_point deadline, Predicate ready) {
    while (!ready()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return ready();
      waitMilliseconds(lock, static_cast<unsigned long>(std::min<long long>(left, 0x7fffffff)));
    }
    return true;
  }

 private:
  // At most `ms` milliseconds; may return early.
  void waitMilliseconds(std::unique_lock<Mutex>& lock, unsigned long ms);
  void* variable_ = nullptr;  // a CONDITION_VARIABLE: one pointer, zero when made
};

#else

#include <condition_variable>

using Mutex = std::mutex;
using ConditionVariable = std::condition_variable;

#endif
