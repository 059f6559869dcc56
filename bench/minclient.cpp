// The yardstick for the updater's speed: the least WinHTTP program that does the same work.
// For each URL it makes one GET with the updater's options (a session per download, no proxy,
// TLS 1.2/1.3, no cookies, no redirects, no credentials, "Accept-Encoding: gzip"), reads the
// body in 256 KB pieces, decodes a gzip body with zlib the way the updater does (64 KB output
// pieces), and writes the body to FOLDER\NAME through a temporary file, flushed and renamed, as
// the updater stores it.
//   minclient.exe [--async] [--hold] FOLDER URL NAME [URL NAME ...]
// Two ways of talking to WinHTTP, everything else the same: synchronous calls (the default),
// or with --async an asynchronous session whose every step (send, receive, each read) is
// started and then awaited on an event that the status callback sets, as the updater works.
// The benchmark measures both and takes the faster as the anchor.
// Prints "fetched N files" (or the first failure) on standard error when done. With --hold it
// then waits until it is ended, so that a benchmark can read its counters from outside at the
// same point as the updater's.
#include <windows.h>
#include <winhttp.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internet-handle.h"

namespace {

constexpr DWORD readBufferSize = 256 * 1024;
constexpr int timeLimitMs = 30000;

std::wstring header(HINTERNET request, DWORD info) {
  wchar_t value[256];
  DWORD size = sizeof value;
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value, &size, WINHTTP_NO_HEADER_INDEX)) {
    return L"";
  }
  return std::wstring(value, size / sizeof(wchar_t));
}

bool writeAll(HANDLE file, const char* data, size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr)) return false;
    data += written;
    size -= written;
  }
  return true;
}

// One request's steps. Synchronous: each call returns when its step is done. Asynchronous:
// each call starts the step and waits for the callback's word on it.
class Steps {
 public:
  Steps(HINTERNET request, bool async) : request_(request), async_(async) {
    if (!async_) return;
    done_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    WinHttpSetStatusCallback(request_, &onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS, 0);
  }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;
  ~Steps() {
    if (done_) CloseHandle(done_);
  }

  bool send() {
    auto context = reinterpret_cast<DWORD_PTR>(this);
    if (!WinHttpSendRequest(request_, L"Accept-Encoding: gzip", DWORD(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, context)) {
      return false;
    }
    return wait();
  }
  bool receive() { return WinHttpReceiveResponse(request_, nullptr) && wait(); }
  bool read(char* buffer, DWORD size, DWORD* got) {
    if (!async_) return WinHttpReadData(request_, buffer, size, got);
    if (!WinHttpReadData(request_, buffer, size, nullptr) || !wait()) return false;
    *got = count_;
    return true;
  }
  // Closes the request. Asynchronous, the last callback may come later (under Wine about half a
  // second later), and this object is its context: like the updater, nothing waits for it, and
  // the object is left to the end of the process (see fetch).
  void close(ScopedInternet& request) { request.reset(); }

 private:
  bool wait() {
    if (!async_) return true;
    if (WaitForSingleObject(done_, timeLimitMs) != WAIT_OBJECT_0) {
      SetLastError(ERROR_WINHTTP_TIMEOUT);
      return false;
    }
    if (error_ != 0) SetLastError(error_);
    return error_ == 0;
  }
  static void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
    auto* self = reinterpret_cast<Steps*>(context);
    if (!self) return;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        self->error_ = 0;
        self->count_ = length;
        SetEvent(self->done_);
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        self->error_ = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        SetEvent(self->done_);
        break;
      default:
        break;
    }
  }

  HINTERNET request_;
  bool async_;
  HANDLE done_ = nullptr;
  DWORD error_ = 0;  // written by the callback before it sets done_, read after the wait
  DWORD count_ = 0;
};

// The response of a sent request, stored at `target`.
std::string fetchBody(HINTERNET request, Steps& steps, const std::wstring& target) {
  auto failed = [](const char* what) { return std::string(what) + " failed: " + std::to_string(GetLastError()); };
  if (!steps.send()) return failed("WinHttpSendRequest");
  if (!steps.receive()) return failed("WinHttpReceiveResponse");
  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  if (status != 200) return "status " + std::to_string(status);
  bool gzip = _wcsicmp(header(request, WINHTTP_QUERY_CONTENT_ENCODING).c_str(), L"gzip") == 0;

  std::wstring temp = target + L".part";
  ScopedFile file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return failed("CreateFileW");
  z_stream z{};
  if (gzip && inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "inflateInit2 failed";
  std::vector<char> buffer(readBufferSize);
  std::vector<char> out(gzip ? 64 * 1024 : 0);
  std::string error;
  int rc = Z_OK;
  for (;;) {
    DWORD got = 0;
    if (!steps.read(buffer.data(), readBufferSize, &got)) {
      error = failed("WinHttpReadData");
      break;
    }
    if (got == 0) break;
    if (!gzip) {
      if (!writeAll(file.get(), buffer.data(), got)) error = failed("WriteFile");
    } else {
      z.next_in = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_in = got;
      do {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
          error = "inflate failed";
        } else if (!writeAll(file.get(), out.data(), out.size() - z.avail_out)) {
          error = failed("WriteFile");
        }
      } while (error.empty() && rc != Z_STREAM_END && z.avail_out == 0);
    }
    if (!error.empty()) break;
  }
  if (gzip) {
    inflateEnd(&z);
    if (error.empty() && rc != Z_STREAM_END) error = "gzip body incomplete";
  }
  if (error.empty() && !FlushFileBuffers(file.get())) error = failed("FlushFileBuffers");
  file.reset();
  if (error.empty() &&
      !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = failed("MoveFileExW");
  }
  if (!error.empty()) DeleteFileW(temp.c_str());
  return error;
}


// Returns "" on success, else what failed and the error code.
std::string fetch(const std::wstring& url, const std::wstring& target, bool async) {
  auto failed = [](const char* what) { return std::string(what) + " failed: " + std::to_string(GetLastError()); };
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256];
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.dwUrlPathLength = DWORD(-1);
  parts.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return failed("WinHttpCrackUrl");
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  ScopedInternet session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, async ? WINHTTP_FLAG_ASYNC : 0));
  if (!session) return failed("WinHttpOpen");
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
  ScopedInternet connection(WinHttpConnect(session.get(), host, parts.nPort, 0));
  if (!connection) return failed("WinHttpConnect");
  ScopedInternet request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request) return failed("WinHttpOpenRequest");
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon);
  WinHttpSetOption(request.get(), WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);
  WinHttpSetTimeouts(request.get(), timeLimitMs, timeLimitMs, timeLimitMs, timeLimitMs);
  // Asynchronous, a callback may still come after the request is closed: its context then
  // lives until the process ends (a few hundred bytes per download).
  Steps* steps = new Steps(request.get(), async);
  std::string error = fetchBody(request.get(), *steps, target);
  steps->close(request);
  if (!async) delete steps;
  return error;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int first = 1;
  bool async = argc > first && std::wstring(argv[first]) == L"--async";
  if (async) ++first;
  bool hold = argc > first && std::wstring(argv[first]) == L"--hold";
  if (hold) ++first;
  if (argc - first < 3 || (argc - first - 1) % 2 != 0) {
    std::fprintf(stderr, "usage: minclient [--async] [--hold] FOLDER URL NAME [URL NAME ...]\n");
    return 2;
  }
  std::wstring folder = argv[first];
  int files = 0;
  for (int i = first + 1; i + 1 < argc; i += 2, ++files) {
    std::string error = fetch(argv[i], folder + L"\\" + argv[i + 1], async);
    if (!error.empty()) {
      std::fprintf(stderr, "%ls: %s\n", argv[i], error.c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "fetched %d files\n", files);
  std::fflush(stderr);
  if (hold) Sleep(INFINITE);
  return 0;
}
