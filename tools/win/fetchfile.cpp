// Test helper: one download into a folder, as the updater makes it.
//   fetchfile.exe [--stats] URL FOLDER NAME          fetchToFile(URL, FOLDER, NAME)
//   fetchfile.exe [--stats] --update REMOTE FOLDER NAME   updateFile(FOLDER, REMOTE, NAME)
// Prints "ok" or the error text on standard output; exit status 0 or 1. With --stats it also
// prints the elapsed time and the process's peak working set.
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/utf.h"
#include "common/monoclock.h"
#include "update/download.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  bool stats = !args.empty() && args[0] == "--stats";
  if (stats) args.erase(args.begin());
  bool update = !args.empty() && args[0] == "--update";
  if (update) args.erase(args.begin());
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: fetchfile [--stats] [--update REMOTE | URL] FOLDER NAME\n");
    return 2;
  }

  auto start = MonotonicClock::now();
  Error e = update ? update::updateFile(args[1], args[0], args[2]) : update::fetchToFile(args[0], args[1], args[2]);
  double seconds = std::chrono::duration<double>(MonotonicClock::now() - start).count();

  std::string out = e.failed() ? e.message() : "ok";
  std::printf("%s\n", out.c_str());
  if (stats) {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    std::printf("elapsed: %.2f s\npeak working set: %.1f MB\n", seconds, counters.PeakWorkingSetSize / 1048576.0);
  }
  std::fflush(stdout);
  return e.failed() ? 1 : 0;
}
