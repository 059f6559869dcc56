// The security quality of service on the program's opens: a server behind a name the service
// opens (here a named pipe, opened below the pipe file system's root as a data file is opened
// below its folder) may learn who the client is but never act as it. The pipe's server
// impersonates its client and reads the level of the token it gets: SecurityIdentification
// through openBelow; a plain open, which asks for nothing, shows what the test would see without
// it (SecurityImpersonation). Wine ignores the client's quality of service and opens nothing
// below the pipe file system's root: there the open by full name and the impersonation run, the
// level's check is skipped.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/ntfile-win32.h"
#include "common/scoped-win32.h"
#include "common/utf.h"
#include "datafolder/folderguard-win32.h"
#include "test_thread.h"
#include "windows_only.h"

namespace {

constexpr SECURITY_IMPERSONATION_LEVEL notSeen = static_cast<SECURITY_IMPERSONATION_LEVEL>(-1);

// A one-client pipe server at \\.\pipe\NAME: it waits for its client, reads one byte, then
// impersonates the client and notes the impersonation level of the token it got.
class PipeServer {
 public:
  explicit PipeServer(const std::wstring& name)
      : path_(L"\\\\.\\pipe\\" + name),
        pipe_(CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr)),
        thread_([this] { serve(); }) {}
  // A test that stopped before its client connected: a client that connects and leaves at once
  // ends the wait.
  ~PipeServer() {
    if (!thread_.finishedWithin(0)) {
      ScopedFile leaving(CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    }
  }

  bool ready() const { return pipe_ && thread_.started(); }
  // The level seen, once the client has written its byte (notSeen when the server saw none).
  SECURITY_IMPERSONATION_LEVEL level() {
    thread_.join();
    return level_;
  }
  std::string problem() const { return problem_; }

 private:
  void serve() {
    if (!pipe_) return;
    if (!ConnectNamedPipe(pipe_.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      problem_ = "ConnectNamedPipe: " + std::to_string(GetLastError());
      return;
    }
    char byte = 0;
    DWORD got = 0;
    if (!ReadFile(pipe_.get(), &byte, 1, &got, nullptr) || got != 1) {
      problem_ = "ReadFile: " + std::to_string(GetLastError());
      return;
    }
    if (!ImpersonateNamedPipeClient(pipe_.get())) {
      problem_ = "ImpersonateNamedPipeClient: " + std::to_string(GetLastError());
      return;
    }
    HANDLE token = nullptr;
    // As the server itself: an identification token may not be used to open anything.
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
      ScopedHandle owned(token);
      DWORD size = 0;
      if (!GetTokenInformation(token, TokenImpersonationLevel, &level_, sizeof level_, &size)) {
        problem_ = "GetTokenInformation: " + std::to_string(GetLastError());
      }
    } else {
      problem_ = "OpenThreadToken: " + std::to_string(GetLastError());
    }
    RevertToSelf();
  }

  std::wstring path_;
  ScopedFile pipe_;
  SECURITY_IMPERSONATION_LEVEL level_ = notSeen;
  std::string problem_;
  TestThread thread_;  // last: started once the pipe exists
};

std::wstring pipeName() { return widen("velmora-sqos-" + std::to_string(GetCurrentProcessId()) + "-" + datafolder::randomHex()); }

bool writeByte(HANDLE client) {
  DWORD written = 0;
  return WriteFile(client, "x", 1, &written, nullptr) && written == 1;
}

TEST(SecurityQualityOfService, AServerBehindANameTheProgramOpensCanOnlyIdentifyIt) {
  // The pipe file system's root, as the store holds a data folder.
  ScopedFile root(CreateFileW(L"\\\\.\\pipe\\", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
  for (bool below : {true, false}) {
    SCOPED_TRACE(below ? "opened below the pipe file system's root" : "opened by its full name");
    if (below && wintest::underWine()) {
      std::printf("skipped here: Wine opens nothing below the pipe file system's root\n");
      continue;
    }
    if (below) {
      ASSERT_TRUE(root) << GetLastError();
    }
    const std::wstring name = pipeName();
    PipeServer server(name);
    ASSERT_TRUE(server.ready()) << GetLastError();
    const Coded<ScopedFile> client = openBelow(below ? root.get() : nullptr, below ? name : L"\\??\\pipe\\" + name,
                                               GENERIC_READ | GENERIC_WRITE, 0, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    ASSERT_TRUE(client.ok()) << "openBelow: " << client.code();
    ASSERT_TRUE(writeByte(client->get())) << GetLastError();
    const SECURITY_IMPERSONATION_LEVEL level = server.level();
    ASSERT_EQ(server.problem(), "");
    if (wintest::underWine() && level != SecurityIdentification) {
      GTEST_SKIP() << "Wine ignores the client's quality of service (its pipe server got level " << level
                   << ", also for CreateFileW's SECURITY_IDENTIFICATION); Windows must give SecurityIdentification";
    }
    EXPECT_EQ(level, SecurityIdentification);
  }
}

// The control: a client that names no quality of service lets the server act as it.
TEST(SecurityQualityOfService, AnOpenThatAsksForNothingLetsTheServerImpersonate) {
  const std::wstring name = pipeName();
  PipeServer server(name);
  ASSERT_TRUE(server.ready()) << GetLastError();
  ScopedFile client(CreateFileW((L"\\\\.\\pipe\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client) << GetLastError();
  ASSERT_TRUE(writeByte(client.get())) << GetLastError();
  const SECURITY_IMPERSONATION_LEVEL level = server.level();
  ASSERT_EQ(server.problem(), "");
  EXPECT_EQ(level, SecurityImpersonation);
}

}  // namespace
