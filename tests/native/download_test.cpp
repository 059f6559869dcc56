// The download logic over a scripted client and a recording store: redirects, status, body
// decoding, and that nothing reaches the target unless the whole body arrived.
#include "update/download.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "common/config.h"
#include "gzip_of.h"
#include "update/http.h"
#include "datafolder/store.h"

namespace update {
namespace {

struct Scripted {
  ResponseHead head;
  std::vector<std::string> pieces;  // the body as the client hands it out
  std::string sendError;            // fails the send with this cause
  std::string readError;            // fails the read after the pieces
  bool timeout = false;             // the failure is the time limit
};

class FakeClient : public HttpClient {
 public:
  std::map<std::string, Scripted> responses;
  std::vector<std::string> requested;

  Result<ResponseHead> send(const std::string& url) override {
    requested.push_back(url);
    auto it = responses.find(url);
    if (it == responses.end()) {
      ADD_FAILURE() << "unexpected request " << url;
      return Error("no such host");
    }
    current_ = &it->second;
    next_ = 0;
    timedOut_ = current_->timeout && !current_->sendError.empty();
    if (!current_->sendError.empty()) return Error(current_->sendError);
    return current_->head;
  }

  Result<size_t> read(char* buffer, size_t size) override {
    if (next_ < current_->pieces.size()) {
      const std::string& piece = current_->pieces[next_++];
      EXPECT_LE(piece.size(), size);
      std::copy(piece.begin(), piece.end(), buffer);
      return piece.size();
    }
    if (!current_->readError.empty()) {
      timedOut_ = current_->timeout;
      return Error(current_->readError);
    }
    return size_t(0);
  }

  bool timedOut() const override { return timedOut_; }

 private:
  Scripted* current_ = nullptr;
  size_t next_ = 0;
  bool timedOut_ = false;
};

// A store whose target only changes on commit.
class FakeStore : public datafolder::Store {
 public:
  std::string target = "OLD CONTENT";
  int begun = 0;
  std::string beginError, writeError, commitError;
  std::string folder, name;

  Result<std::unique_ptr<datafolder::Replacement>> begin(const std::string& f, std::string_view n) override {
    ++begun;
    folder = f;
    name = n;
    if (!beginError.empty()) return Error(beginError);
    return std::make_unique<Pending>(*this);
  }

 private:
  struct Pending : datafolder::Replacement {
    explicit Pending(FakeStore& s) : store(s) {}
    Error write(std::string_view bytes) override {
      if (!store.writeError.empty()) return Error(store.writeError);
      content.append(bytes);
      return Error::none();
    }
    Error commit() override {
      if (!store.commitError.empty()) return Error(store.commitError);
      store.target = content;
      return Error::none();
    }
    FakeStore& store;
    std::string content;
  };
};

Scripted ok(std::vector<std::string> pieces, std::string coding = "") {
  Scripted r;
  r.head.status = 200;
  r.head.reason = "OK";
  r.head.contentEncoding = coding;
  uint64_t length = 0;
  for (const auto& p : pieces) length += p.size();
  r.head.contentLength = length;
  r.pieces = std::move(pieces);
  return r;
}

Scripted redirect(int status, std::optional<std::string> location) {
  Scripted r;
  r.head.status = status;
  r.head.location = std::move(location);
  return r;
}

class DownloadTest : public ::testing::Test {
 protected:
  const std::string url = "https://updates.example/v1/allowedEntities/?version=1.0.12";
  FakeClient client;
  FakeStore store;

  Error run() { return download(client, store, url, "C:\\Data", "allowedEntities"); }

  // A failure before the 200 body is complete never reaches the target.
  void expectUnchanged() { EXPECT_EQ(store.target, "OLD CONTENT"); }
};

TEST_F(DownloadTest, StoresTheBodyOfA200ByteForByte) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  client.responses[url] = ok({binary, binary});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(store.target, binary + binary);
  EXPECT_EQ(store.folder, "C:\\Data");
  EXPECT_EQ(store.name, "allowedEntities");
}

TEST_F(DownloadTest, EmptyBodyLeavesAnEmptyTarget) {
  client.responses[url] = ok({});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(store.target, "");
}

TEST_F(DownloadTest, GzipBodyIsStoredDecodedAndOtherCodingsAsReceived) {
  const std::string plain(200000, 'z');
  const std::string coded = gzipOf(plain);
  client.responses[url] = ok({coded.substr(0, 10), coded.substr(10)}, " GZip ");
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(store.target == plain);

  client.responses[url] = ok({coded}, "br");
  ASSERT_TRUE(run().ok());
  EXPECT_TRUE(store.target == coded);
}

TEST_F(DownloadTest, FollowsEachRedirectStatusWithALocation) {
  for (int status : {301, 302, 303, 307, 308}) {
    client.requested.clear();
    client.responses[url] = redirect(status, "../moved/?a=1");
    client.responses["https://updates.example/v1/moved/?a=1"] = ok({"moved " + std::to_string(status)});
    ASSERT_TRUE(run().ok()) << status;
    EXPECT_EQ(store.target, "moved " + std::to_string(status));
    EXPECT_EQ(client.requested.size(), 2u);
  }
}

TEST_F(DownloadTest, OtherStatusesFailWithTheStatusText) {
  struct Case {
    int status;
    std::optional<std::string> reason;  // absent: HTTP/2, which has no status line
    std::optional<std::string> location;
    std::string expected;
  };
  const Case cases[] = {
      {404, "Nicht gefunden", std::nullopt, "Statuscode: 404 Nicht gefunden"},
      {204, "No Content", std::nullopt, "Statuscode: 204 No Content"},
      {404, "", std::nullopt, "Statuscode: 404"},                  // "HTTP/1.1 404": nothing added
      {201, std::nullopt, std::nullopt, "Statuscode: 201 Created"},  // HTTP/2: the standard phrase
      {206, "Partial Content", std::nullopt, "Statuscode: 206 Partial Content"},
      {302, "Found", std::nullopt, "Statuscode: 302 Found"},               // no Location: final
      {302, "Found", "", "Statuscode: 302 Found"},                         // an empty one too
      {307, "", " \t", "Statuscode: 307"},                                 // and a blank one
      {300, "Multiple Choices", "/x", "Statuscode: 300 Multiple Choices"},  // not a followed status
      {304, std::nullopt, "/x", "Statuscode: 304 Not Modified"},
      {599, std::nullopt, std::nullopt, "Statuscode: 599"},
      // HTTP/2, the less common registered codes: each has its standard phrase.
      {102, std::nullopt, std::nullopt, "Statuscode: 102 Processing"},
      {103, std::nullopt, std::nullopt, "Statuscode: 103 Early Hints"},
      {207, std::nullopt, std::nullopt, "Statuscode: 207 Multi-Status"},
      {208, std::nullopt, std::nullopt, "Statuscode: 208 Already Reported"},
      {226, std::nullopt, std::nullopt, "Statuscode: 226 IM Used"},
      {423, std::nullopt, std::nullopt, "Statuscode: 423 Locked"},
      {424, std::nullopt, std::nullopt, "Statuscode: 424 Failed Dependency"},
      {506, std::nullopt, std::nullopt, "Statuscode: 506 Variant Also Negotiates"},
      {507, std::nullopt, std::nullopt, "Statuscode: 507 Insufficient Storage"},
      {508, std::nullopt, std::nullopt, "Statuscode: 508 Loop Detected"},
      {510, std::nullopt, std::nullopt, "Statuscode: 510 Not Extended"},
      {511, std::nullopt, std::nullopt, "Statuscode: 511 Network Authentication Required"},
  };
  for (const auto& c : cases) {
    client.requested.clear();
    Scripted r = redirect(c.status, c.location);
    r.head.reason = c.reason;
    r.pieces = {"error page"};
    client.responses[url] = r;
    EXPECT_EQ(run().message(), c.expected);
    EXPECT_EQ(client.requested.size(), 1u) << c.status;
    EXPECT_EQ(store.begun, 0) << c.status;  // nothing touched, not even the folder
  }
  expectUnchanged();
}

TEST_F(DownloadTest, StopsAfterTenRequests) {
  // r1 -> r2 -> ... : ten requests may end in a 200, an eleventh is never sent.
  auto hop = [](int i) { return "https://updates.example/r" + std::to_string(i); };
  client.responses[url] = redirect(302, hop(1));
  for (int i = 1; i <= 10; ++i) client.responses[hop(i)] = redirect(307, "/r" + std::to_string(i + 1));
  client.responses[hop(9)] = ok({"tenth"});
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(client.requested.size(), 10u);
  EXPECT_EQ(store.target, "tenth");

  client.requested.clear();
  client.responses[hop(9)] = redirect(307, "/r10");
  store.target = "OLD CONTENT";
  EXPECT_EQ(run().message(), "Get \"" + hop(10) + "\": stopped after 10 redirects");
  EXPECT_EQ(client.requested.size(), 10u);
  expectUnchanged();
}

TEST_F(DownloadTest, RefusesARedirectAwayFromHttps) {
  client.responses[url] = redirect(301, "http://updates.example/v1/allowedEntities/");
  EXPECT_EQ(run().message(), "Get \"http://updates.example/v1/allowedEntities/\": redirect to a non-https URL refused");
  EXPECT_EQ(client.requested.size(), 1u);
  EXPECT_EQ(store.begun, 0);
}

TEST_F(DownloadTest, RefusesALocationThatIsNoUsableUrl) {
  for (const char* location : {"ftp://updates.example/x", "https://host:99999/",
                               // resolves to the path "//evil.example/x" on no host, not to a host
                               "https:/..//evil.example/x"}) {
    client.requested.clear();
    client.responses[url] = redirect(302, location);
    EXPECT_EQ(run().message(), "Get \"" + url + "\": invalid redirect Location \"" + location + "\"");
    EXPECT_EQ(client.requested.size(), 1u) << location;
  }
  EXPECT_EQ(store.begun, 0);
}

TEST_F(DownloadTest, CredentialsInARefusedLocationAreNotShown) {
  const std::pair<const char*, std::string> cases[] = {
      {"https://user:secret@updates.example/m", "Get \"" + url + "\": invalid redirect Location \"https://***@updates.example/m\""},
      {"//user@updates.example/m", "Get \"" + url + "\": invalid redirect Location \"//***@updates.example/m\""},
      {"http://user:secret@updates.example/m",
       "Get \"http://***@updates.example/m\": redirect to a non-https URL refused"},
  };
  for (const auto& [location, expected] : cases) {
    client.responses[url] = redirect(302, location);
    Error e = run();
    EXPECT_EQ(e.message(), expected);
    EXPECT_EQ(e.message().find("secret"), std::string::npos);
  }
}

TEST_F(DownloadTest, ClientFailuresKeepTheirShapes) {
  Scripted refused;
  refused.sendError = "A connection with the server could not be established";
  client.responses[url] = refused;
  EXPECT_EQ(run().message(), "Get \"" + url + "\": A connection with the server could not be established");

  Scripted slow;
  slow.sendError = "The operation timed out";
  slow.timeout = true;
  client.responses[url] = slow;
  EXPECT_EQ(run().message(),
            "Get \"" + url + "\": The operation timed out (time limit exceeded while awaiting headers)");

  // A failing request after a redirect names that request's URL.
  client.responses[url] = redirect(302, "https://alt.example/x");
  client.responses["https://alt.example/x"] = refused;
  EXPECT_EQ(run().message(), "Get \"https://alt.example/x\": A connection with the server could not be established");
  EXPECT_EQ(store.begun, 0);
  expectUnchanged();
}

TEST_F(DownloadTest, ReadFailuresAreTheReadErrorAloneAndLeaveTheTarget) {
  Scripted lost = ok({"part"});
  lost.readError = "The connection with the server was reset";
  Scripted stalled = ok({"part"});
  stalled.readError = "The operation timed out";
  stalled.timeout = true;
  Scripted shortBody = ok({"0123456789"});
  shortBody.head.contentLength = 100;
  Scripted badGzip = ok({"this is not gzip"}, "gzip");
  const std::string coded = gzipOf("content that is cut off before its trailer");
  Scripted cutGzip = ok({coded.substr(0, coded.size() - 4)}, "gzip");
  cutGzip.head.contentLength.reset();  // chunked: only the coding can tell

  const std::pair<Scripted, std::string> cases[] = {
      {lost, "The connection with the server was reset"},
      {stalled, "The operation timed out (time limit exceeded or request cancelled while reading body)"},
      {shortBody, "unexpected EOF: body ended after 10 of 100 bytes"},
      {badGzip, "gzip: incorrect header check"},
      {cutGzip, "gzip: unexpected end of compressed data"},
  };
  for (const auto& [response, expected] : cases) {
    client.responses[url] = response;
    EXPECT_EQ(run().message(), expected);
    expectUnchanged();
  }
}

TEST_F(DownloadTest, StoreErrorsPassThroughAndLeaveTheTarget) {
  client.responses[url] = ok({"new"});
  store.beginError = "mkdir C:\\Data: Access is denied.";
  EXPECT_EQ(run().message(), store.beginError);
  store.beginError.clear();

  store.writeError = "write C:\\Data\\allowedEntities: There is not enough space on the disk.";
  EXPECT_EQ(run().message(), store.writeError);
  store.writeError.clear();

  store.commitError = "open C:\\Data\\allowedEntities: Access is denied.";
  EXPECT_EQ(run().message(), store.commitError);
  expectUnchanged();
}

TEST(CertificateFailureText, NamesEachReasonTheSystemGives) {
  const std::pair<uint32_t, std::string> cases[] = {
      {0, ""},
      {0x20, "certificate has expired or is not yet valid"},
      {0x10, "certificate is not valid for the host name"},
      {0x08, "certificate chain ends in an untrusted root"},
      {0x04, "certificate has been revoked"},
      {0x24, "certificate has expired or is not yet valid, certificate has been revoked"},
      {0x100, ""},  // a flag without words adds nothing
  };
  for (const auto& [flags, expected] : cases) EXPECT_EQ(certificateFailureText(flags), expected) << flags;
}

TEST(UpdateUrl, IsTheFixedRequestForm) {
  EXPECT_EQ(updateUrl("updateinfo"),
            "https://" + std::string(config::updateServer) + "/v1/updateinfo/?version=" + std::string(config::version));
}

}  // namespace
}  // namespace update
