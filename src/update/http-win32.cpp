// The HTTPS client on WinHTTP: a session per download, no proxy, no cookies, TLS 1.2 or 1.3
// with full verification, redirects left to the caller, every call bounded by one deadline.
//
// The session is asynchronous: each step (send, receive, read a piece) is started and the
// calling thread waits for its completion until the deadline less a closing grace. Then the
// request handle is closed, which is the documented cancel in this mode, and the grace is left
// for the handle to report its closing. No thread ever closes a handle that another thread is
// using in a call.
//
// WinHTTP's callbacks reach the request's context until the handle reports its closing. The
// context is owned with the handle by one Request; a Request that goes before that notice
// (there is nothing to wait for, or the system did not let go within the grace) leaves the
// context, and the connect and session handles it keeps, to be freed after the notice, on a
// thread-pool thread (update/httpcontext.h).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>

#include "common/result.h"
#include "common/text.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "common/winhttp-win32.h"
#include "update/http.h"
#include "update/httpcontext.h"
#include "update/url.h"

namespace update {
namespace {

// The certificate texts build without Windows headers and mirror these flags: keep them the same.
static_assert(win::certRevocationFailed == WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED &&
              win::invalidCert == WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT &&
              win::certRevoked == WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED &&
              win::invalidCa == WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA &&
              win::certNameInvalid == WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID &&
              win::certDateInvalid == WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID &&
              win::certWrongUsage == WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE &&
              win::secureChannelError == WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR);


using Clock = MonotonicClock;

// How long a closed request may take to report that it is gone. Every step ends this much
// before the deadline, so that a cancelled one is gone by the deadline.
constexpr std::chrono::milliseconds closingGrace{250};

// The largest piece one read hands out; the context owns the buffer WinHTTP writes into.
constexpr size_t maxReadPiece = 1 << 20;

// WinHTTP's own codes have their texts in winhttp.dll, not in the system table.
std::string winhttpErrorText(DWORD code) noexcept {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    if (auto api = winHttp(); api.ok()) return moduleErrorText((*api)->module, code);
  }
  return systemErrorText(code);
}

bool isTimeoutCode(DWORD code) {
  return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT || code == ERROR_WINHTTP_OPERATION_CANCELLED;
}

// One request's context as WinHTTP sees it (RequestLife: the step's outcome and the lifetime),
// with the handles the request was made under, so that they outlive it, and the buffer WinHTTP
// reads into.
class RequestContext : public RequestLife {
 public:
  RequestContext(std::shared_ptr<ScopedWinHttp> session, ScopedWinHttp connection)
      : session_(std::move(session)), connection_(std::move(connection)) {}

  // Only the owner's thread grows it, between steps; null when the memory cannot be had.
  char* buffer(size_t size) noexcept {
    if (size_ < size) {
      std::unique_ptr<char[]> grown(new (std::nothrow) char[size]);
      if (!grown) return nullptr;
      buffer_ = std::move(grown);
      size_ = size;
    }
    return buffer_.get();
  }

  static void CALLBACK onStatus(HINTERNET, DWORD_PTR value, DWORD status, void* info, DWORD length) noexcept {
    if (!value) return;
    auto* self = static_cast<RequestContext*>(fromNotice(value));
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        self->complete({});
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        self->complete({0, length});
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        DWORD error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        self->complete({error ? error : DWORD(ERROR_WINHTTP_INTERNAL_ERROR), 0});
        break;
      }
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info) self->addSecureFailure(*static_cast<DWORD*>(info));
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:  // the handle's last callback
        if (self->closing()) releaseLater(self);
        break;
      default:
        break;
    }
  }

 private:
  // A context whose owner went first is freed on a thread-pool thread of the program's own,
  // not inside this notice: freeing it closes the connect handle and may close the session,
  // and whether WinHTTP allows closing those from inside its own callback is documented
  // neither way. Only when the work cannot be queued is it freed here.
  static void releaseLater(RequestContext* self) noexcept {
    if (!TrySubmitThreadpoolCallback(&release, self, nullptr)) delete self;
  }
  static void CALLBACK release(PTP_CALLBACK_INSTANCE, void* self) noexcept {
    delete static_cast<RequestContext*>(self);
  }

  std::unique_ptr<char[]> buffer_;  // WinHTTP reads into it
  size_t size_ = 0;
  std::shared_ptr<ScopedWinHttp> session_;
  ScopedWinHttp connection_;
};

// One request handle and its context, owned together. Going out of scope closes the handle
// and waits for nothing: the closing notice frees the context if it has not come yet.
class Request {
 public:
  // Opens "GET target" on `host`, with the callback and the context attached; from here on
  // the handle's closing is reported.
  static Result<Request> open(const WinHttpFunctions& api, std::shared_ptr<ScopedWinHttp> session,
                              const Url& url) noexcept {
    ScopedWinHttp connection(
        api.Connect(session->get(), widen(url.host).c_str(), static_cast<INTERNET_PORT>(url.port), 0));
    if (!connection) return Error(winhttpErrorText(GetLastError()));
    // Owned by the scoped type until the context is attached: closed before that, its
    // closing reaches no context.
    ScopedWinHttp opened(api.OpenRequest(connection.get(), L"GET", widen(url.target).c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!opened) return Error(winhttpErrorText(GetLastError()));
    const DWORD notifications =
        WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_HANDLES;
    if (api.SetStatusCallback(opened.get(), &RequestContext::onStatus, notifications, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      return Error(winhttpErrorText(GetLastError()));
    }
    auto context = std::make_unique<RequestContext>(std::move(session), std::move(connection));
    DWORD_PTR value = context->noticeValue();
    if (!api.SetOption(opened.get(), WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value)) {
      return Error(winhttpErrorText(GetLastError()));
    }
    return Request(api, opened.release(), context.release());
  }

  Request(Request&& other) noexcept
      : api_(other.api_), handle_(std::exchange(other.handle_, nullptr)),
        context_(std::exchange(other.context_, nullptr)) {}
  Request& operator=(Request&&) = delete;
  ~Request() {
    if (handle_) api_->CloseHandle(handle_);
    if (context_) RequestLife::disown(context_);
  }

  HINTERNET handle() const { return handle_; }
  RequestContext& context() { return *context_; }

  // Closes the handle, which cancels a step under way, and waits until `until` for it to
  // report its closing.
  void closeBy(Clock::time_point until) noexcept {
    api_->CloseHandle(std::exchange(handle_, nullptr));
    context_->waitClosed(until);
  }

 private:
  Request(const WinHttpFunctions& api, HINTERNET handle, RequestContext* context)
      : api_(&api), handle_(handle), context_(context) {}

  const WinHttpFunctions* api_;
  HINTERNET handle_;         // open until closed here or by the destructor
  RequestContext* context_;  // ours until disowned
};

std::optional<std::wstring> queryHeader(const WinHttpFunctions& api, HINTERNET request, DWORD info) noexcept {
  DWORD size = 0;
  api.QueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                   WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!api.QueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

class WinHttpClient : public HttpClient {
 public:
  explicit WinHttpClient(Clock::time_point deadline) : deadline_(deadline) {}

  Result<ResponseHead> send(const std::string& url) noexcept override {
    request_.reset();  // the earlier response, with nothing pending
    if (state_ == State::closedAtDeadline) return timeLimit();
    std::optional<Url> parsed = parseUrl(url);
    if (!parsed || parsed->scheme != "https") return Error("unsupported URL");
    if (Error e = open(*parsed)) return e;
    if (Error e = sendAndReceive()) return e;
    return readHead();
  }

  // One step per piece: the read completes with what has arrived, up to the buffer's size,
  // and with nothing at the body's end. WinHTTP writes into the context's buffer, not the
  // caller's: a read that the deadline cancelled may finish inside the system after this
  // returned (some systems, Wine among them, let go of it only when its own time-out strikes),
  // and the context lives until then.
  Result<size_t> read(char* buffer, size_t size) noexcept override {
    if (state_ == State::closedAtDeadline) return timeLimit();
    if (!request_) return Error("no response to read");
    DWORD want = static_cast<DWORD>(std::min(size, maxReadPiece));
    char* into = request_->context().buffer(want);
    if (!into) return fail(ERROR_NOT_ENOUGH_MEMORY);
    Result<DWORD> read = step([&] { return api_->ReadData(request_->handle(), into, want, nullptr); });
    if (read.failed()) return read.error();
    size_t got = std::min<size_t>(*read, want);
    std::memcpy(buffer, into, got);
    return got;
  }

  bool timedOut() const override { return timedOut_; }

 private:
  // open: the request may be used; closedAtDeadline: the deadline closed it, and every call
  // from then on is answered with the time limit.
  enum class State { open, closedAtDeadline };

  // The session (once per client), the connection and the request, with its options set.
  Error open(const Url& url) noexcept {
    if (!session_) {
      if (Error e = openSession()) return e;
    }
    if (Clock::now() >= stepDeadline()) return deadlineStruck(false);
    auto request = Request::open(*api_, session_, url);
    if (request.failed()) return request.error();
    request_.emplace(std::move(*request));

    HINTERNET handle = request_->handle();
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    if (!api_->SetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
      return fail(GetLastError());
    }
    // No credentials of any kind: never answer a challenge with the logged-on user's, and
    // answer a request for a client certificate with none.
    DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    api_->SetOption(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon);
    api_->SetOption(handle, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);
    boundSystemWaits(handle);
    return Error::none();
  }

  Error openSession() noexcept {
    auto api = winHttp();
    if (api.failed()) return api.error();
    api_ = *api;
    auto session = std::make_shared<ScopedWinHttp>(api_->Open(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                                              WINHTTP_FLAG_ASYNC));
    if (!*session) return fail(GetLastError());
    // TLS 1.2 and 1.3; systems that do not know the 1.3 flag reject it, and get 1.2 alone.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!api_->SetOption(session->get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      if (!api_->SetOption(session->get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        return fail(GetLastError());
      }
    }
    // HTTP/2 where the system has it; older systems reject the option and speak HTTP/1.1.
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    api_->SetOption(session->get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
    session_ = std::move(session);
    return Error::none();
  }

  Error sendAndReceive() noexcept {
    HINTERNET handle = request_->handle();
    DWORD_PTR context = request_->context().noticeValue();  // as set on the handle
    Result<DWORD> sent = step([&] {
      return api_->SendRequest(handle, L"Accept-Encoding: gzip", DWORD(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, context);
    });
    if (sent.failed()) return sent.error();
    Result<DWORD> received = step([&] { return api_->ReceiveResponse(handle, nullptr); });
    return received.failed() ? received.error() : Error::none();
  }

  Result<ResponseHead> readHead() noexcept {
    HINTERNET handle = request_->handle();
    ResponseHead head;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!api_->QueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(GetLastError());
    }
    head.status = static_cast<int>(status);
    // HTTP/2 has no status line; systems that cannot tell speak HTTP/1.1 only.
    DWORD used = 0;
    size = sizeof used;
    bool http2 = api_->QueryOption(handle, WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &size) &&
                 (used & WINHTTP_PROTOCOL_FLAG_HTTP2);
    if (!http2) head.reason = narrow(queryHeader(*api_, handle, WINHTTP_QUERY_STATUS_TEXT).value_or(L""));
    if (auto location = queryHeader(*api_, handle, WINHTTP_QUERY_LOCATION)) head.location = narrow(*location);
    head.contentEncoding = narrow(queryHeader(*api_, handle, WINHTTP_QUERY_CONTENT_ENCODING).value_or(L""));
    if (auto length = queryHeader(*api_, handle, WINHTTP_QUERY_CONTENT_LENGTH)) {
      std::string text = narrow(*length);
      uint64_t value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size()) head.contentLength = value;
    }
    return head;
  }

  // Starts one asynchronous step and waits for its completion until the step deadline: the
  // count it reports (bytes read). At the step deadline the request is closed: the step is
  // cancelled and the request is done for.
  template <typename Start>
  Result<DWORD> step(Start start) noexcept {
    if (Clock::now() >= stepDeadline()) return deadlineStruck(false);
    RequestContext& context = request_->context();
    context.arm();
    if (!start()) return fail(GetLastError());
    std::optional<RequestLife::Outcome> outcome = context.waitDone(stepDeadline());
    if (!outcome) return deadlineStruck(true);
    if (outcome->error == 0) return outcome->count;
    std::string reasons = certificateFailureText(context.secureFailure());
    Error e = fail(outcome->error);
    return reasons.empty() ? e : Error(joinText({e.message(), " (", reasons, ")"}));
  }

  // Closes the request for good. With a step pending, the closing cancels it, and its
  // notice is awaited until the deadline itself; with none, nothing is awaited.
  Error deadlineStruck(bool pending) noexcept {
    if (pending) request_->closeBy(deadline_);
    request_.reset();
    state_ = State::closedAtDeadline;
    return timeLimit();
  }

  // The system's own time-outs at the time left, so that a cancelled step does not linger
  // long inside it. Set before the request goes out; later steps have less time left, so
  // these bound them too.
  void boundSystemWaits(HINTERNET handle) noexcept {
    DWORD ms = remainingMs();
    int timeout = static_cast<int>(std::max<DWORD>(ms, 1));
    api_->SetTimeouts(handle, timeout, timeout, timeout, timeout);
    api_->SetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
  }

  Clock::time_point stepDeadline() const { return deadline_ - closingGrace; }

  DWORD remainingMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INT_MAX));
  }

  Error timeLimit() noexcept {
    timedOut_ = true;
    return Error(winhttpErrorText(ERROR_WINHTTP_TIMEOUT));
  }

  Error fail(DWORD code) noexcept {
    if (isTimeoutCode(code)) timedOut_ = true;
    return Error(winhttpErrorText(code));
  }

  const Clock::time_point deadline_;
  State state_ = State::open;
  bool timedOut_ = false;
  const WinHttpFunctions* api_ = nullptr;      // with the session
  std::shared_ptr<ScopedWinHttp> session_;     // also kept by every request's context
  std::optional<Request> request_;             // the current request, until the next or the deadline
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(MonotonicClock::time_point deadline) {
  return std::make_unique<WinHttpClient>(deadline);
}

}  // namespace update
