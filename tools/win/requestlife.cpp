// Test helper: one request through the updater's HTTPS client with a deadline of its own, then
// the request contexts that are still alive, until the last of them is gone.
//   requestlife.exe URL DEADLINE_MS WAIT_MS
// Sends "GET URL" and reads the body to its end or to the first failure, under a deadline
// DEADLINE_MS from the start. Prints on standard output:
//   result: ok N bytes | result: ERROR TEXT
//   returned after: S s        from the start until the client had let go
//   live at return: N          contexts alive when the client has let go
//   live after S s: N          the same after WAIT_MS, waited in full
//   none left after: S s       when the last one went (absent if one is still alive)
// Exit status 0. A notice of the system that reaches a context already freed stops the process
// (the client's own check), with its text on standard error.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/utf.h"
#include "common/monoclock.h"
#include "update/http.h"
#include "update/httpcontext.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: requestlife URL DEADLINE_MS WAIT_MS\n");
    return 2;
  }
  std::string url = narrow(argv[1]);
  auto deadline = std::chrono::milliseconds(std::wcstol(argv[2], nullptr, 10));
  auto wait = std::chrono::milliseconds(std::wcstol(argv[3], nullptr, 10));

  std::string result;
  const auto start = MonotonicClock::now();
  {
    auto client = update::makeHttpClient(start + deadline);
    Result<update::ResponseHead> head = client->send(url);
    if (head.failed()) {
      result = head.error().message();
    } else {
      std::vector<char> buffer(256 * 1024);
      size_t total = 0;
      for (;;) {
        Result<size_t> read = client->read(buffer.data(), buffer.size());
        if (read.failed()) {
          result = read.error().message();
          break;
        }
        if (*read == 0) {
          result = "ok " + std::to_string(total) + " bytes";
          break;
        }
        total += *read;
      }
    }
  }  // the client and its last request are gone
  // The whole wait, also once none is left: a notice that comes late to a context freed too
  // early must find this process still running.
  const int atReturn = update::RequestLife::live();
  const auto left = MonotonicClock::now();
  const double returned = std::chrono::duration<double>(left - start).count();
  double gone = atReturn == 0 ? 0.0 : -1.0;
  while (MonotonicClock::now() - left < wait) {
    Sleep(10);
    if (gone < 0 && update::RequestLife::live() == 0) {
      gone = std::chrono::duration<double>(MonotonicClock::now() - left).count();
    }
  }
  std::printf("result: %s\nreturned after: %.2f s\nlive at return: %d\nlive after %.1f s: %d\n", result.c_str(), returned, atReturn,
              std::chrono::duration<double>(wait).count(), update::RequestLife::live());
  if (gone >= 0) std::printf("none left after: %.2f s\n", gone);
  std::fflush(stdout);
  return 0;
}
