#include "common/sync.h"

#include <windows.h>

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

namespace {

PSRWLOCK srw(void*& slot) { return reinterpret_cast<PSRWLOCK>(&slot); }
PCONDITION_VARIABLE condition(void*& slot) { return reinterpret_cast<PCONDITION_VARIABLE>(&slot); }

}  // namespace

void Mutex::lock() { AcquireSRWLockExclusive(srw(lock_)); }

void Mutex::unlock() { ReleaseSRWLockExclusive(srw(lock_)); }

void ConditionVariable::notify_one() { WakeConditionVariable(condition(variable_)); }

void ConditionVariable::notify_all() { WakeAllConditionVariable(condition(variable_)); }

void ConditionVariable::wait(UniqueLock& lock) {
  // With no time-out the wait cannot fail; it returns holding the lock again.
  SleepConditionVariableSRW(condition(variable_), srw(lock.mutex()->lock_), INFINITE, 0);
}

void ConditionVariable::waitMilliseconds(UniqueLock& lock, unsigned long ms) {
  // A failure here is the time-out: the caller looks at the clock and its condition again.
  SleepConditionVariableSRW(condition(variable_), srw(lock.mutex()->lock_), ms, 0);
}
