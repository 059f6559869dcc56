// GoogleTest's thread-safe Windows build needs a Notification, and its own is made of
// std::mutex and std::condition_variable, which the win32 thread model of the toolchain does
// not have. This one is a manual-reset event; GoogleTest takes it in place of its own when
// GTEST_HAS_NOTIFICATION_ is set. Forced into every file that includes GoogleTest.
#pragma once

#include <windows.h>

namespace testing::internal {

class Notification {
 public:
  Notification() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Notification() { CloseHandle(event_); }
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;
  void Notify() { SetEvent(event_); }
  void WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

 private:
  HANDLE event_;
};

}  // namespace testing::internal
