// Locks and condition variables for the code that builds on every platform: the standard
// types natively; on Windows the system's own SRW locks and condition variables, smaller in
// the program than the standard types over the runtime's POSIX-thread emulation. Both are
// used the same way, with std::lock_guard and std::unique_lock.
#pragma once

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

 private:
  void* variable_ = nullptr;  // a CONDITION_VARIABLE: one pointer, zero when made
};

#else

#include <condition_variable>

using Mutex = std::mutex;
using ConditionVariable = std::condition_variable;

#endif
