#include "update/download.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "common/config.h"
#include "update/gzip.h"
#include "update/http.h"
#include "datafolder/store.h"
#include "update/url.h"

namespace update {
namespace {

constexpr size_t readBufferSize = 256 * 1024;

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isGzip(std::string_view coding) {
  auto notBlank = [](unsigned char c) { return !std::isspace(c); };
  auto first = std::find_if(coding.begin(), coding.end(), notBlank);
  auto last = std::find_if(coding.rbegin(), coding.rend(), notBlank).base();
  std::string_view trimmed = first < last ? std::string_view(&*first, size_t(last - first)) : std::string_view();
  return trimmed.size() == 4 && std::equal(trimmed.begin(), trimmed.end(), "gzip",
                                           [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// Credentials in a URL never reach the log.
Error requestError(std::string_view url, std::string_view cause) {
  return Error("Get \"" + withoutUserInfo(url) + "\": " + std::string(cause));
}

// Sends the request and follows redirects: the final response's head.
Result<ResponseHead> sendFollowing(HttpClient& client, const std::string& url) {
  std::string current = url;
  for (int requests = 1;; ++requests) {
    Result<ResponseHead> sent = client.send(current);
    if (sent.failed()) {
      std::string cause = sent.error().message();
      if (client.timedOut()) cause += " (time limit exceeded while awaiting headers)";
      return requestError(current, cause);
    }
    const ResponseHead& head = *sent;
    // Without a Location, or with an empty one, the redirect is the final response.
    if (!isFollowedRedirect(head.status) || !head.location || isBlank(*head.location)) return sent;
    std::optional<std::string> next = resolveReference(current, *head.location);
    std::optional<Url> parsed = next ? parseUrl(*next) : std::nullopt;
    if (!parsed && !(next && next->starts_with("http:"))) {
      return requestError(current, "invalid redirect Location \"" + withoutUserInfo(*head.location) + "\"");
    }
    // Only https is ever used: a downgrade would let anyone on the path rewrite the lists.
    if (!parsed || parsed->scheme != "https") return requestError(*next, "redirect to a non-https URL refused");
    if (requests == config::maxRequests) {
      return requestError(*next, "stopped after " + std::to_string(config::maxRequests) + " redirects");
    }
    current = *next;
  }
}

// Streams the body into `out`, decoding gzip; any failure is the read error alone, except
// the store's own errors, which pass through.
Error streamBody(HttpClient& client, const ResponseHead& head, datafolder::Replacement& out) {
  std::optional<GzipDecoder> gzip;
  if (isGzip(head.contentEncoding)) gzip.emplace([&out](std::string_view piece) noexcept { return out.write(piece); });
  std::vector<char> buffer(readBufferSize);
  uint64_t received = 0;
  for (;;) {
    Result<size_t> read = client.read(buffer.data(), buffer.size());
    if (read.failed()) {
      const Error& e = read.error();
      if (client.timedOut()) return Error(e.message() + " (time limit exceeded or request cancelled while reading body)");
      return e;
    }
    const size_t got = *read;
    if (got == 0) break;
    received += got;
    std::string_view piece(buffer.data(), got);
    if (Error e = gzip ? gzip->feed(piece) : out.write(piece)) return e;
  }
  // The stack may end a cut-off body silently; the announced length tells.
  if (head.contentLength && received < *head.contentLength) {
    return Error("unexpected EOF: body ended after " + std::to_string(received) + " of " +
                 std::to_string(*head.contentLength) + " bytes");
  }
  return gzip ? gzip->finish() : Error::none();
}

}  // namespace

std::string updateUrl(std::string_view remoteName) {
  return "https://" + std::string(config::updateServer) + "/v1/" + std::string(remoteName) + "/?version=" +
         std::string(config::version);
}

std::string statusText(int status, const std::optional<std::string>& reason) {
  std::string code = std::to_string(status);
  // HTTP/1.1: the rest of the status line as sent, nothing added when it has no phrase.
  if (reason) return reason->empty() ? code : code + " " + *reason;
  static constexpr std::pair<int, std::string_view> phrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}};
  for (const auto& [known, phrase] : phrases) {
    if (known == status) return code + " " + std::string(phrase);
  }
  return code;
}

Error download(HttpClient& client, datafolder::Store& store, const std::string& url, const std::string& dataFolder,
               std::string_view localName) {
  Result<ResponseHead> sent = sendFollowing(client, url);
  if (sent.failed()) return sent.error();
  const ResponseHead& head = *sent;
  if (head.status != 200) return Error("Statuscode: " + statusText(head.status, head.reason));

  auto replacement = store.begin(dataFolder, localName);
  if (replacement.failed()) return replacement.error();
  if (Error e = streamBody(client, head, **replacement)) return e;  // the replacement is discarded
  return (*replacement)->commit();
}

}  // namespace update
