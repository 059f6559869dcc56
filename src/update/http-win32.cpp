// The HTTPS client on WinHTTP: a session per download, no proxy, no cookies, TLS 1.2 or 1.3
// with full verification, redirects left to the caller, every call bounded by one deadline.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "common/scoped-win32.h"
#include "common/sync.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "update/http.h"
#include "update/url.h"

namespace update {
namespace {

using Clock = std::chrono::steady_clock;

// WinHTTP's own codes have their texts in winhttp.dll, not in the system table.
std::string winhttpErrorText(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    return moduleErrorText(GetModuleHandleW(L"winhttp.dll"), code);
  }
  return systemErrorText(code);
}

bool isTimeoutCode(DWORD code) {
  return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT || code == ERROR_WINHTTP_OPERATION_CANCELLED;
}

std::optional<std::wstring> queryHeader(HINTERNET request, DWORD info) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

class WinHttpClient : public HttpClient {
 public:
  explicit WinHttpClient(Clock::time_point deadline) : deadline_(deadline) {}

  Error send(const std::string& url, ResponseHead& head) override {
    std::optional<Url> parsed = parseUrl(url);
    if (!parsed || parsed->scheme != "https") return Error("unsupported URL");
    if (!session_) {
      if (Error e = openSession()) return e;
    }
    {
      std::lock_guard lock(mutex_);
      request_.reset();
      if (deadlineStruck_) return timeLimit();
    }
    connection_.reset(WinHttpConnect(session_.get(), widen(parsed->host).c_str(),
                                     static_cast<INTERNET_PORT>(parsed->port), 0));
    if (!connection_) return fail(GetLastError());
    HINTERNET opened = WinHttpOpenRequest(connection_.get(), L"GET", widen(parsed->target).c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (!opened) return fail(GetLastError());
    {
      std::lock_guard lock(mutex_);
      request_.reset(opened);
      if (deadlineStruck_) return timeLimit();
    }
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(opened, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
      return fail(GetLastError());
    }
    // No credentials of any kind: never answer a challenge with the logged-on user's, and
    // answer a request for a client certificate with none.
    DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(opened, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon);
    WinHttpSetOption(opened, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);

    if (Error e = applyTimeouts(opened)) return e;
    if (!WinHttpSendRequest(opened, L"Accept-Encoding: gzip", DWORD(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return fail(GetLastError());
    }
    if (Error e = applyTimeouts(opened)) return e;
    if (!WinHttpReceiveResponse(opened, nullptr)) return fail(GetLastError());

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(opened, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(GetLastError());
    }
    head.status = static_cast<int>(status);
    head.reason = narrow(queryHeader(opened, WINHTTP_QUERY_STATUS_TEXT).value_or(L""));
    if (auto location = queryHeader(opened, WINHTTP_QUERY_LOCATION)) head.location = narrow(*location);
    head.contentEncoding = narrow(queryHeader(opened, WINHTTP_QUERY_CONTENT_ENCODING).value_or(L""));
    if (auto length = queryHeader(opened, WINHTTP_QUERY_CONTENT_LENGTH)) {
      std::string text = narrow(*length);
      uint64_t value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size()) head.contentLength = value;
    }
    return {};
  }

  Error read(char* buffer, size_t size, size_t& got) override {
    got = 0;
    HINTERNET request = currentRequest();
    if (!request) return timeLimit();
    if (Error e = applyTimeouts(request)) return e;
    DWORD read = 0;
    if (!WinHttpReadData(request, buffer, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &read)) {
      return fail(GetLastError());
    }
    got = read;
    return {};
  }

  bool timedOut() const override { return timedOut_; }

 private:
  Error openSession() {
    session_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) return fail(GetLastError());
    // TLS 1.2 and 1.3; systems that do not know the 1.3 flag reject it, and get 1.2 alone.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      if (!WinHttpSetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        return fail(GetLastError());
      }
    }
    // HTTP/2 where the system has it; older systems reject the option and speak HTTP/1.1.
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    WinHttpSetOption(session_.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
    // Closing the request at the deadline cancels a blocked call where the system allows it;
    // the time-outs set before each call bound it everywhere.
    if (!CreateTimerQueueTimer(timer_.receive(), nullptr, &WinHttpClient::onDeadline, this, remainingMs(), 0,
                               WT_EXECUTEONLYONCE)) {
      return Error(systemErrorText(GetLastError()));
    }
    return {};
  }

  static void CALLBACK onDeadline(void* self, BOOLEAN) {
    auto* client = static_cast<WinHttpClient*>(self);
    std::lock_guard lock(client->mutex_);
    client->deadlineStruck_ = true;
    client->request_.reset();
  }

  HINTERNET currentRequest() {
    std::lock_guard lock(mutex_);
    return request_.get();
  }

  DWORD remainingMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INT_MAX));
  }

  // Every time-out of the next blocking call is the time left; none is left, none is made.
  Error applyTimeouts(HINTERNET request) {
    DWORD ms = remainingMs();
    if (ms == 0) return timeLimit();
    int timeout = static_cast<int>(ms);
    if (!WinHttpSetTimeouts(request, timeout, timeout, timeout, timeout)) return fail(GetLastError());
    if (!WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms)) {
      return fail(GetLastError());
    }
    return {};
  }

  Error timeLimit() {
    timedOut_ = true;
    return Error(winhttpErrorText(ERROR_WINHTTP_TIMEOUT));
  }

  Error fail(DWORD code) {
    {
      std::lock_guard lock(mutex_);
      if (deadlineStruck_ || isTimeoutCode(code)) timedOut_ = true;
    }
    return Error(winhttpErrorText(code));
  }

  const Clock::time_point deadline_;
  bool timedOut_ = false;
  ScopedInternet session_;
  ScopedInternet connection_;
  Mutex mutex_;  // guards request_ and deadlineStruck_ against the deadline timer
  ScopedInternet request_;
  bool deadlineStruck_ = false;
  ScopedTimer timer_;  // declared last: destroyed first, waiting for a running callback
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(std::chrono::steady_clock::time_point deadline) {
  return std::make_unique<WinHttpClient>(deadline);
}

}  // namespace update
