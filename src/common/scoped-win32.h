// One owner type for every kind of Windows handle: closed exactly once, on every way out.
#pragma once

#include <windows.h>
#include <winsvc.h>

#include <utility>

template <typename Traits>
class Scoped {
 public:
  using Handle = typename Traits::Handle;

  Scoped() = default;
  explicit Scoped(Handle h) : handle_(h) {}
  ~Scoped() { reset(); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  Scoped(Scoped&& other) noexcept : handle_(other.release()) {}
  Scoped& operator=(Scoped&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  Handle get() const { return handle_; }
  explicit operator bool() const { return Traits::valid(handle_); }
  Handle release() { return std::exchange(handle_, Traits::invalid()); }
  // Closing keeps the thread's last error: a reset on the way out of a failed call must
  // not overwrite the code that call left for its caller.
  void reset(Handle h = Traits::invalid()) {
    Handle old = std::exchange(handle_, h);
    if (!Traits::valid(old)) return;
    DWORD lastError = GetLastError();
    Traits::close(old);  // the result of closing is ignored
    SetLastError(lastError);
  }
  // For out-parameters: closes what is held and exposes the slot.
  Handle* receive() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = Traits::invalid();
};

struct KernelHandleTraits {  // CreateEvent, OpenProcessToken, CreateWaitableTimer, threads
  using Handle = HANDLE;
  static Handle invalid() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { CloseHandle(h); }
};
struct FileHandleTraits {  // CreateFile: failure is INVALID_HANDLE_VALUE
  using Handle = HANDLE;
  static Handle invalid() { return INVALID_HANDLE_VALUE; }
  static bool valid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { CloseHandle(h); }
};
struct ServiceHandleTraits {
  using Handle = SC_HANDLE;
  static Handle invalid() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { CloseServiceHandle(h); }
};
struct RegKeyTraits {
  using Handle = HKEY;
  static Handle invalid() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { RegCloseKey(h); }
};
struct EventSourceTraits {
  using Handle = HANDLE;
  static Handle invalid() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { DeregisterEventSource(h); }
};
struct AllocatedSidTraits {  // AllocateAndInitializeSid
  using Handle = PSID;
  static Handle invalid() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { FreeSid(h); }
};
struct FindHandleTraits {  // FindFirstFileW
  using Handle = HANDLE;
  static Handle invalid() { return INVALID_HANDLE_VALUE; }
  static bool valid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) { FindClose(h); }
};
struct TimerQueueTimerTraits {  // CreateTimerQueueTimer: deleting waits for a running callback
  using Handle = HANDLE;
  static Handle invalid() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { DeleteTimerQueueTimer(nullptr, h, INVALID_HANDLE_VALUE); }
};
struct LibraryTraits {  // LoadLibraryExW
  using Handle = HMODULE;
  static Handle invalid() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { FreeLibrary(h); }
};
struct LocalMemoryTraits {  // buffers the system allocates with LocalAlloc
  using Handle = HLOCAL;
  static Handle invalid() { return nullptr; }
  static bool valid(Handle h) { return h != nullptr; }
  static void close(Handle h) { LocalFree(h); }
};

using ScopedHandle = Scoped<KernelHandleTraits>;
using ScopedFile = Scoped<FileHandleTraits>;
using ScopedService = Scoped<ServiceHandleTraits>;
using ScopedKey = Scoped<RegKeyTraits>;
using ScopedEventSource = Scoped<EventSourceTraits>;
using ScopedSid = Scoped<AllocatedSidTraits>;
using ScopedLocal = Scoped<LocalMemoryTraits>;
using ScopedLibrary = Scoped<LibraryTraits>;
using ScopedFind = Scoped<FindHandleTraits>;
using ScopedTimer = Scoped<TimerQueueTimerTraits>;
