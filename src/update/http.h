// The HTTPS client the download needs: one GET at a time under one deadline, no automatic
// redirects, the body read raw (content coding left to the caller).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace update {

struct ResponseHead {
  int status = 0;
  std::string reason;                    // reason phrase as sent; empty when there is none (HTTP/2)
  std::optional<std::string> location;   // the Location header, when present
  std::string contentEncoding;           // the Content-Encoding header, empty when absent
  std::optional<uint64_t> contentLength; // the Content-Length header, when present
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends "GET url" with "Accept-Encoding: gzip" and waits for the response head. An earlier
  // response is released first. The error is the cause alone.
  virtual Error send(const std::string& url, ResponseHead& head) = 0;
  // Reads the next piece of the current body into `buffer`; `got` is 0 at its end.
  virtual Error read(char* buffer, size_t size, size_t& got) = 0;
  // Whether the deadline has struck: the last failure was the time limit or the cancellation.
  virtual bool timedOut() const = 0;
};

// The platform's client for one download, every call bounded by `deadline`.
std::unique_ptr<HttpClient> makeHttpClient(std::chrono::steady_clock::time_point deadline);

}  // namespace update
