// The handler std::terminate calls when an exception escapes. The C++ runtime's own names the
// exception's type through its name demangler, the largest single piece of the runtime this
// program would link; this one says the same in fewer words and aborts the same way. Linked
// into the program itself, so that the runtime library's handler is never pulled in.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

// Raw bytes to standard error: no allocation, which may be what failed.
void writeRaw(const char* text) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD written;
  WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

}  // namespace

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  static bool terminating = false;
  if (!terminating) {  // a second call comes from a throw inside this one
    terminating = true;
    if (std::exception_ptr current = std::current_exception()) {
      writeRaw("terminate called after throwing an exception\n");
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        writeRaw("  what():  ");
        writeRaw(e.what());
        writeRaw("\n");
      } catch (...) {
      }
    } else {
      writeRaw("terminate called without an active exception\n");
    }
  }
  std::abort();
}

}  // namespace __gnu_cxx
