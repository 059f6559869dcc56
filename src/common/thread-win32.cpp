#include "common/thread-win32.h"

#include <windows.h>

#include <memory>
#include <utility>

#include "common/scoped-win32.h"
#include "common/winerror-win32.h"

namespace {

using Body = std::function<void()>;

DWORD WINAPI threadMain(LPVOID parameter) {
  const std::unique_ptr<Body> body(static_cast<Body*>(parameter));
  (*body)();
  return 0;
}

}  // namespace

Error startDetachedThread(Body body) {
  auto owned = std::make_unique<Body>(std::move(body));
  ScopedHandle thread(CreateThread(nullptr, 0, threadMain, owned.get(), 0, nullptr));
  if (!thread) return lastError();
  owned.release();  // the thread's now
  return Error::none();
}
