// The download logic over a client whose answers the input scripts: redirects, statuses,
// codings, cut and failing bodies, failing stores. Nothing reaches the target unless the whole
// body of a final 200 arrived, and then exactly that body, decoded; every request after the
// first is https, and there are at most ten.
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "common/config.h"
#include "gzip_of.h"
#include "update/download.h"
#include "update/http.h"
#include "datafolder/store.h"
#include "update/url.h"

namespace {

const std::string oldContent = "OLD CONTENT";

// What the client served last: enough to know what a successful download must have stored.
struct Served {
  int status = 0;
  std::string body;              // as sent, coded
  bool gzip = false;             // the coding the download must undo
  std::optional<uint64_t> length;
  bool bodyFailed = false;       // a read failed before the body's end
  bool fullyRead = false;
};

class ScriptedClient : public update::HttpClient {
 public:
  explicit ScriptedClient(FuzzedDataProvider& in) : in_(in) {}
  std::vector<std::string> requested;
  Served served;

  Result<update::ResponseHead> send(const std::string& url) override {
    update::ResponseHead head;
    requested.push_back(url);
    served = Served();
    pieces_.clear();
    next_ = 0;
    timedOut_ = false;
    switch (in_.ConsumeIntegralInRange(0, 7)) {
      case 0:
        timedOut_ = in_.ConsumeBool();
        return Error("connection failed");
      case 1:
      case 2: {
        static constexpr int redirects[] = {301, 302, 303, 307, 308, 300, 304};
        head.status = in_.PickValueInArray(redirects);
        if (in_.ConsumeBool()) head.location = in_.ConsumeRandomLengthString(48);
        else if (in_.ConsumeBool()) head.location = "https://" + std::string(config::updateServer) + "/r" + std::to_string(requested.size());
        served.status = head.status;
        return head;
      }
      default:
        break;
    }
    static constexpr int statuses[] = {200, 200, 200, 204, 404, 500};
    head.status = in_.PickValueInArray(statuses);
    head.reason = in_.ConsumeBool() ? "" : in_.ConsumeRandomLengthString(8);
    static constexpr const char* codings[] = {"", "gzip", " GZip ", "identity", "x-gzip"};
    head.contentEncoding = in_.PickValueInArray(codings);
    std::string body = in_.ConsumeRandomLengthString(256);
    const bool gzip = head.contentEncoding.find_first_of("gG") != std::string::npos &&
                      head.contentEncoding != "x-gzip";
    if (gzip && in_.ConsumeBool()) body = gzipOf(body);
    switch (in_.ConsumeIntegralInRange(0, 2)) {
      case 0: break;
      case 1: head.contentLength = body.size(); break;
      default: head.contentLength = in_.ConsumeIntegral<uint16_t>(); break;
    }
    // The body in pieces; optionally a failing read after some of them.
    std::string_view rest = body;
    while (!rest.empty()) {
      const size_t n = std::min<size_t>(rest.size(), 1 + in_.ConsumeIntegral<uint8_t>());
      pieces_.emplace_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    failAfter_ = in_.ConsumeBool() ? std::optional<size_t>(in_.ConsumeIntegralInRange<size_t>(0, pieces_.size()))
                                   : std::nullopt;
    failTimedOut_ = in_.ConsumeBool();
    served.status = head.status;
    served.body = body;
    served.gzip = gzip;
    served.length = head.contentLength;
    return head;
  }

  Result<size_t> read(char* buffer, size_t size) override {
    if (failAfter_ && next_ == *failAfter_) {
      served.bodyFailed = true;
      timedOut_ = failTimedOut_;
      return Error("connection reset");
    }
    if (next_ < pieces_.size()) {
      const std::string& piece = pieces_[next_++];
      FUZZ_CHECK(piece.size() <= size, piece);
      std::copy(piece.begin(), piece.end(), buffer);
      return piece.size();
    }
    served.fullyRead = true;
    return size_t(0);
  }

  bool timedOut() const override { return timedOut_; }

 private:
  FuzzedDataProvider& in_;
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  std::optional<size_t> failAfter_;
  bool failTimedOut_ = false;
  bool timedOut_ = false;
};

// A store whose target changes only on commit; each step may fail as the input says.
class ScriptedStore : public datafolder::Store {
 public:
  explicit ScriptedStore(FuzzedDataProvider& in) : in_(in) {}
  std::string target = oldContent;
  int commits = 0;

  Result<std::unique_ptr<datafolder::Replacement>> begin(const std::string&, std::string_view) override {
    if (in_.ConsumeIntegralInRange(0, 15) == 0) return Error("mkdir: denied");
    return std::make_unique<Pending>(*this);
  }

 private:
  struct Pending : datafolder::Replacement {
    explicit Pending(ScriptedStore& s) : store(s) {}
    Error write(std::string_view bytes) override {
      if (store.in_.ConsumeIntegralInRange(0, 31) == 0) return Error("write: disk full");
      content.append(bytes);
      return Error::none();
    }
    Error commit() override {
      if (store.in_.ConsumeIntegralInRange(0, 15) == 0) return Error("rename: denied");
      store.target = content;
      ++store.commits;
      return Error::none();
    }
    ScriptedStore& store;
    std::string content;
  };
  FuzzedDataProvider& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  ScriptedClient client(in);
  ScriptedStore store(in);
  const std::string url = update::updateUrl("allowedEntities");
  const Error e = update::download(client, store, url, "C:\\ProgramData\\Almerit\\Velmora", "allowedEntities");

  FUZZ_CHECK(!client.requested.empty() && client.requested.size() <= size_t(config::maxRequests), url);
  FUZZ_CHECK(client.requested.front() == url, client.requested.front());
  for (const std::string& request : client.requested) {
    const auto parsed = update::parseUrl(request);
    FUZZ_CHECK(parsed && parsed->scheme == "https", request);
  }

  if (e) {
    FUZZ_CHECK(store.target == oldContent && store.commits == 0, e.message(), store.target);
    FUZZ_CHECK(!e.message().empty(), store.target);
    return 0;
  }
  const Served& s = client.served;
  FUZZ_CHECK(s.status == 200 && s.fullyRead && !s.bodyFailed, s.body);
  FUZZ_CHECK(!s.length || s.body.size() >= *s.length, s.body);
  const std::optional<std::string> expected = s.gzip ? gunzipOf(s.body) : std::optional<std::string>(s.body);
  FUZZ_CHECK(expected && store.target == *expected && store.commits == 1, s.body, store.target);
  return 0;
}
