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
#include "common/result.h"

namespace update {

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
std::unique_ptr<HttpClient> makeHttpClient(std::chrono::steady_clock::time_point deadline);

}  // namespace update
