// The HTTPS client on WinHTTP: a session per download, no proxy, no cookies, TLS 1.2 or 1.3
// with full verification, redirects left to the caller, every call bounded by one deadline.
//
// The session is asynchronous: each step (send, headers, data available, read) is started
// and the calling thread waits on an event for at most the time left. At the deadline the
// request handle is closed, which is the documented cancel in this mode; no thread ever
// closes a handle that another thread is using in a call. WinHTTP's callbacks reach a
// context object that both sides hold a reference to, so a callback that comes late (after
// the worker has given up waiting) still finds it alive.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/scoped-win32.h"
#include "common/winhttp-win32.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "update/http.h"
#include "update/url.h"

namespace update {
namespace {

using Clock = std::chrono::steady_clock;

// How long a closed request may take to report that it is gone. A request still busy after
// that is left to finish on its own: its context outlives it.
constexpr std::chrono::milliseconds closingGrace{250};

// The largest piece one read hands out; the context owns the buffer WinHTTP writes into.
constexpr size_t maxReadPiece = 1 << 20;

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

std::optional<std::wstring> queryHeader(const WinHttpFunctions* api, HINTERNET request, DWORD info) {
  DWORD size = 0;
  api->QueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!api->QueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

// What one request shares with WinHTTP's callbacks. One reference is the client's, one the
// request handle's (given up at WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING); the last frees it.
// A slim lock and condition variable, not events: a large body takes thousands of steps,
// and each kernel event costs a round trip to the system under Wine.
class RequestContext {
 public:
  struct Outcome {
    DWORD error = 0;  // 0: the step completed
    DWORD count = 0;  // bytes available or read
  };
  enum class Wait { done, timedOut, failed };

  RequestContext() = default;
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  void addRef() { refs_.fetch_add(1); }
  void release() {
    if (refs_.fetch_sub(1) == 1) delete this;
  }

  // Before each step: forget the previous step's outcome.
  void arm() {
    Lock lock(this);
    done_ = false;
    outcome_ = Outcome();
  }
  // Until the step completes or `deadline` passes.
  Wait waitDone(Clock::time_point deadline) { return waitFor(done_, deadline); }
  Wait waitClosed(Clock::time_point deadline) { return waitFor(closed_, deadline); }
  Outcome outcome() {
    Lock lock(this);
    return outcome_;
  }
  DWORD secureFailure() {
    Lock lock(this);
    return secureFailure_;
  }
  char* buffer(size_t size) {
    if (buffer_.size() < size) buffer_.resize(size);
    return buffer_.data();
  }

  static void CALLBACK onStatus(HINTERNET, DWORD_PTR value, DWORD status, void* info, DWORD length) {
    auto* self = reinterpret_cast<RequestContext*>(value);
    if (!self) return;
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        self->complete({});
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        self->complete({0, info ? *static_cast<DWORD*>(info) : 0});
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        self->complete({0, length});
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        DWORD error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        self->complete({error ? error : DWORD(ERROR_WINHTTP_INTERNAL_ERROR), 0});
        break;
      }
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: {
        Lock lock(self);
        if (info) self->secureFailure_ |= *static_cast<DWORD*>(info);
        break;
      }
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
        {
          Lock lock(self);
          self->closed_ = true;
          WakeAllConditionVariable(&self->changed_);
        }
        self->release();  // the last callback of the handle
        break;
      }
      default:
        break;
    }
  }

 private:
  struct Lock {
    explicit Lock(RequestContext* c) : context(c) { AcquireSRWLockExclusive(&context->lock_); }
    ~Lock() { ReleaseSRWLockExclusive(&context->lock_); }
    RequestContext* context;
  };

  ~RequestContext() = default;

  void complete(Outcome outcome) {
    Lock lock(this);
    outcome_ = outcome;
    done_ = true;
    WakeAllConditionVariable(&changed_);
  }

  Wait waitFor(const bool& flag, Clock::time_point deadline) {
    Lock lock(this);
    while (!flag) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Wait::timedOut;
      if (!SleepConditionVariableSRW(&changed_, &lock_, static_cast<DWORD>(std::min<long long>(left, INT_MAX)), 0) &&
          GetLastError() != ERROR_TIMEOUT) {
        return Wait::failed;
      }
    }
    return Wait::done;
  }

  std::atomic<int> refs_{1};
  SRWLOCK lock_ = SRWLOCK_INIT;  // guards everything below but the buffer
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
  bool done_ = false;
  bool closed_ = false;
  Outcome outcome_;
  DWORD secureFailure_ = 0;
  std::vector<char> buffer_;  // WinHTTP reads into it; only the client thread resizes it, between steps
};

class WinHttpClient : public HttpClient {
 public:
  explicit WinHttpClient(Clock::time_point deadline) : deadline_(deadline) {}
  ~WinHttpClient() override { closeRequest(); }

  Error send(const std::string& url, ResponseHead& head) override {
    closeRequest();
    std::optional<Url> parsed = parseUrl(url);
    if (!parsed || parsed->scheme != "https") return Error("unsupported URL");
    if (!session_) {
      if (Error e = openSession()) return e;
    }
    if (remainingMs() == 0) return timeLimit();
    connection_.reset(api_->Connect(session_.get(), widen(parsed->host).c_str(),
                                     static_cast<INTERNET_PORT>(parsed->port), 0));
    if (!connection_) return fail(GetLastError());
    if (Error e = openRequest(parsed->target)) return e;
    HINTERNET request = request_;

    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    if (!api_->SetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
      return fail(GetLastError());
    }
    // No credentials of any kind: never answer a challenge with the logged-on user's, and
    // answer a request for a client certificate with none.
    DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    api_->SetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon);
    api_->SetOption(request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);

    boundSystemWaits();
    if (Error e = step([&] {
          return api_->SendRequest(request, L"Accept-Encoding: gzip", DWORD(-1), WINHTTP_NO_REQUEST_DATA, 0, 0,
                                    reinterpret_cast<DWORD_PTR>(context_));  // the same context as set on the handle
        })) {
      return e;
    }
    if (Error e = step([&] { return api_->ReceiveResponse(request, nullptr); })) return e;

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!api_->QueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(GetLastError());
    }
    head.status = static_cast<int>(status);
    // HTTP/2 has no status line; systems that cannot tell speak HTTP/1.1 only.
    DWORD used = 0;
    size = sizeof used;
    bool http2 = api_->QueryOption(request, WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &size) &&
                 (used & WINHTTP_PROTOCOL_FLAG_HTTP2);
    if (!http2) head.reason = narrow(queryHeader(api_, request, WINHTTP_QUERY_STATUS_TEXT).value_or(L""));
    if (auto location = queryHeader(api_, request, WINHTTP_QUERY_LOCATION)) head.location = narrow(*location);
    head.contentEncoding = narrow(queryHeader(api_, request, WINHTTP_QUERY_CONTENT_ENCODING).value_or(L""));
    if (auto length = queryHeader(api_, request, WINHTTP_QUERY_CONTENT_LENGTH)) {
      std::string text = narrow(*length);
      uint64_t value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size()) head.contentLength = value;
    }
    available_ = 0;
    return Error::none();
  }

  // Each read first asks how much has arrived, which returns as soon as anything is there,
  // then takes no more than that, which returns at once. A read asking for more may wait
  // for it inside the system, and some systems (Wine) then also hold up the close that
  // cancels it, past the deadline.
  Error read(char* buffer, size_t size, size_t& got) override {
    got = 0;
    if (!request_) return timeLimit();
    if (available_ == 0) {
      if (Error e = step([&] { return api_->QueryDataAvailable(request_, nullptr); })) return e;
      available_ = context_->outcome().count;
      if (available_ == 0) return Error::none();  // the end of the body
    }
    DWORD want = static_cast<DWORD>(std::min({size, size_t(available_), maxReadPiece}));
    char* into = context_->buffer(want);
    if (Error e = step([&] { return api_->ReadData(request_, into, want, nullptr); })) return e;
    DWORD read = context_->outcome().count;
    std::memcpy(buffer, into, std::min<size_t>(read, want));
    got = std::min<size_t>(read, want);
    available_ = read >= available_ ? 0 : available_ - read;
    return Error::none();
  }

  bool timedOut() const override { return timedOut_; }

 private:
  Error openSession() {
    auto api = winHttp();
    if (api.failed()) return api.error();
    api_ = *api;
    session_.reset(api_->Open(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session_) return fail(GetLastError());
    // TLS 1.2 and 1.3; systems that do not know the 1.3 flag reject it, and get 1.2 alone.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!api_->SetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      if (!api_->SetOption(session_.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        return fail(GetLastError());
      }
    }
    // HTTP/2 where the system has it; older systems reject the option and speak HTTP/1.1.
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    api_->SetOption(session_.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
    return Error::none();
  }

  // Opens the request with its callback and context; from here on its closing is reported.
  Error openRequest(const std::string& target) {
    // Owned by the scoped type until the context is attached: closed before that, its
    // closing reaches no context.
    ScopedWinHttp opened(api_->OpenRequest(connection_.get(), L"GET", widen(target).c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!opened) return fail(GetLastError());
    auto* context = new RequestContext();
    const DWORD notifications =
        WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_HANDLES;
    DWORD_PTR value = reinterpret_cast<DWORD_PTR>(context);
    if (api_->SetStatusCallback(opened.get(), &RequestContext::onStatus, notifications, 0) ==
            WINHTTP_INVALID_STATUS_CALLBACK ||
        !api_->SetOption(opened.get(), WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value)) {
      DWORD code = GetLastError();
      opened.reset();
      context->release();
      return fail(code);
    }
    context->addRef();  // the handle's, given up when it reports its closing
    request_ = opened.release();
    context_ = context;
    return Error::none();
  }

  // Closes the request and waits, briefly, for it to report that it is gone. One still
  // busy inside the system after that keeps its context alive by its own reference.
  void closeRequest() {
    if (!request_) return;
    api_->CloseHandle(std::exchange(request_, nullptr));
    context_->waitClosed(Clock::now() + closingGrace);
    std::exchange(context_, nullptr)->release();
    connection_.reset();
  }

  // Starts one asynchronous step and waits for its completion until the deadline. At the
  // deadline the request is closed: the step is cancelled and the request is done for.
  template <typename Start>
  Error step(Start start) {
    if (remainingMs() == 0) return deadlineStruck();

    context_->arm();
    if (!start()) return fail(GetLastError());
    switch (context_->waitDone(deadline_)) {
      case RequestContext::Wait::done:
        break;
      case RequestContext::Wait::timedOut:
        return deadlineStruck();
      case RequestContext::Wait::failed: {
        DWORD code = GetLastError();
        closeRequest();
        return Error(systemErrorText(code));
      }
    }
    RequestContext::Outcome outcome = context_->outcome();
    if (outcome.error == 0) return Error::none();
    std::string reasons = certificateFailureText(context_->secureFailure());
    Error e = fail(outcome.error);
    return reasons.empty() ? e : Error(e.message() + " (" + reasons + ")");
  }

  // The system's own time-outs at the time left, so that a cancelled step does not linger
  // long inside it. Set before the request goes out; later steps have less time left, so
  // these bound them too.
  void boundSystemWaits() {
    DWORD ms = remainingMs();
    int timeout = static_cast<int>(std::max<DWORD>(ms, 1));
    api_->SetTimeouts(request_, timeout, timeout, timeout, timeout);
    api_->SetOption(request_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
  }

  Error deadlineStruck() {
    closeRequest();
    return timeLimit();
  }

  DWORD remainingMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INT_MAX));
  }

  Error timeLimit() {
    timedOut_ = true;
    return Error(winhttpErrorText(ERROR_WINHTTP_TIMEOUT));
  }

  Error fail(DWORD code) {
    if (isTimeoutCode(code)) timedOut_ = true;
    return Error(winhttpErrorText(code));
  }

  const Clock::time_point deadline_;
  const WinHttpFunctions* api_ = nullptr;  // set with the session
  bool timedOut_ = false;
  ScopedWinHttp session_;
  ScopedWinHttp connection_;
  HINTERNET request_ = nullptr;  // owned with context_: closed only by closeRequest
  RequestContext* context_ = nullptr;
  DWORD available_ = 0;  // bytes reported available and not yet read
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(std::chrono::steady_clock::time_point deadline) {
  return std::make_unique<WinHttpClient>(deadline);
}

}  // namespace update
