// Test helper: reads another process's counters from outside, for the benchmark and the soak.
//   procstat.exe NAME     one line for the process whose executable is NAME
//   procstat.exe --serve  one line per line read from standard input (a NAME), until its end:
//                         the answer comes at once, without a process start in between.
// Each line: "pid=P handles=H tablehandles=N private=B ws=B peakws=B threads=T cpu_ms=C", or
// "none" when no process of that name runs (the newest, highest id, when several do). Bytes are
// whole bytes; cpu_ms is user plus kernel time. tablehandles counts the process's entries in the
// system's handle table, for systems that give no count of another process's handles (Wine: 0).
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdio>
#include <cwchar>
#include <algorithm>
#include <string>
#include <vector>

#include "common/scoped-win32.h"

namespace {

DWORD findProcess(const wchar_t* name) {
  ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (_wcsicmp(entry.szExeFile, name) == 0 && entry.th32ProcessID > found) found = entry.th32ProcessID;
  }
  return found;
}

int countThreads(DWORD pid) {
  ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == pid) ++count;
  }
  return count;
}

// The entries of the system's handle table (information class 64, the extended form).
struct HandleEntry {
  void* object;
  ULONG_PTR processId;
  ULONG_PTR handle;
  ULONG grantedAccess;
  USHORT creatorBackTraceIndex;
  USHORT objectTypeIndex;
  ULONG attributes;
  ULONG reserved;
};
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};

long countTableHandles(DWORD pid) {
  using Query = NTSTATUS(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return -1;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ULONG needed = 0;
    NTSTATUS status = query(64, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == static_cast<NTSTATUS>(0xC0000004L)) {  // STATUS_INFO_LENGTH_MISMATCH
      buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 65536));
      continue;
    }
    if (status < 0) return -1;
    break;
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  long count = 0;
  for (ULONG_PTR i = 0; i < table->count; ++i) count += table->entries[i].processId == pid;
  return count;
}

unsigned long long ms(const FILETIME& t) {
  return ((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000;
}

std::string report(const wchar_t* name) {
  DWORD pid = findProcess(name);
  if (!pid) return "none";
  ScopedHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process) return "none";
  DWORD handles = 0;
  GetProcessHandleCount(process.get(), &handles);
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  GetProcessMemoryInfo(process.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory);
  FILETIME created, exited, kernel{}, user{};
  GetProcessTimes(process.get(), &created, &exited, &kernel, &user);
  char line[256];
  std::snprintf(line, sizeof line,
                "pid=%lu handles=%lu tablehandles=%ld private=%llu ws=%llu peakws=%llu threads=%d cpu_ms=%llu", pid,
                handles, countTableHandles(pid), static_cast<unsigned long long>(memory.PrivateUsage),
                static_cast<unsigned long long>(memory.WorkingSetSize),
                static_cast<unsigned long long>(memory.PeakWorkingSetSize), countThreads(pid), ms(kernel) + ms(user));
  return line;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: procstat NAME | --serve\n");
    return 2;
  }
  if (std::wstring(argv[1]) != L"--serve") {
    std::printf("%s\n", report(argv[1]).c_str());
    return 0;
  }
  wchar_t name[MAX_PATH];
  while (std::fgetws(name, MAX_PATH, stdin)) {
    name[std::wcscspn(name, L"\r\n")] = L'\0';
    std::printf("%s\n", report(name).c_str());
    std::fflush(stdout);
  }
  return 0;
}
