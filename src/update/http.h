// The HTTPS client the download needs: one GET at a time under one deadline, no automatic
// redirects, the body read raw (content coding left to the caller). Every call returns by
// the deadline, whatever the server does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/monoclock.h"
#include "common/result.h"

namespace update {

// WinHTTP's secure-failure flags, copied so that their texts build without the Windows headers;
// http-win32.cpp checks them against those headers.
namespace win {
constexpr uint32_t certRevocationFailed = 0x00000001;  // WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED
constexpr uint32_t invalidCert = 0x00000002;           // ..._INVALID_CERT
constexpr uint32_t certRevoked = 0x00000004;           // ..._CERT_REVOKED
constexpr uint32_t invalidCa = 0x00000008;             // ..._INVALID_CA
constexpr uint32_t certNameInvalid = 0x00000010;       // ..._CERT_CN_INVALID
constexpr uint32_t certDateInvalid = 0x00000020;       // ..._CERT_DATE_INVALID
constexpr uint32_t certWrongUsage = 0x00000040;        // ..._CERT_WRONG_USAGE
constexpr uint32_t secureChannelError = 0x80000000;    // ..._SECURITY_CHANNEL_ERROR
}  // namespace win

struct ResponseHead {
  int status = 0;
  // The rest of the status line after the code, as sent (HTTP/1.1; may be empty); nothing
  // over HTTP/2, which has no status line.
  std::optional<std::string> reason;
  std::optional<std::string> location;   // the Location header, when present
  std::string contentEncoding;           // the Content-Encoding header, empty when absent
  std::optional<uint64_t> contentLength; // the Content-Length header, when present
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends "GET url" with "Accept-Encoding: gzip" and waits for the response head. An earlier
  // response is released first. The error is the cause alone.
  virtual Result<ResponseHead> send(const std::string& url) = 0;
  // Reads the next piece of the current body into `buffer`: its size, 0 at the body's end.
  virtual Result<size_t> read(char* buffer, size_t size) = 0;
  // Whether the deadline has struck: the last failure was the time limit or the cancellation.
  virtual bool timedOut() const = 0;
};

// Why a server certificate was refused, in plain words, from the reason flags the system
// reports (WinHTTP's secure-failure flags); empty when none is known.
std::string certificateFailureText(uint32_t flags);

// The platform's client for one download, every call bounded by `deadline`.
std::unique_ptr<HttpClient> makeHttpClient(MonotonicClock::time_point deadline);

}  // namespace update
