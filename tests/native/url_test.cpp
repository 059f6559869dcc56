#include "update/url.h"

#include <gtest/gtest.h>

namespace update {
namespace {

// RFC 3986 section 5.4, normal and abnormal examples, base "http://a/b/c/d;p?q".
TEST(ResolveReference, RfcExamples) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"http:g", "http:g"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(resolveReference(base, reference).value_or("<none>"), expected) << reference;
  }
}

TEST(ResolveReference, RedirectsOfTheUpdateServer) {
  const std::string base = "https://updates.example:8443/v1/allowedEntities/?version=1.0.12";
  EXPECT_EQ(*resolveReference(base, "/v1/moved/"), "https://updates.example:8443/v1/moved/");
  EXPECT_EQ(*resolveReference(base, "../other/?x=1"), "https://updates.example:8443/v1/other/?x=1");
  EXPECT_EQ(*resolveReference(base, "http://plain.example/x"), "http://plain.example/x");
  EXPECT_FALSE(resolveReference("/relative/base", "x"));
}

// A path that resolves to begin with "//" must not come back as a host.
TEST(ResolveReference, PathBeginningWithTwoSlashesStaysAPath) {
  const std::string base = "https://updates.example/v1/allowedEntities/?version=1.0.12";
  const std::pair<const char*, const char*> cases[] = {
      {"https:/..//evil.example/x", "https:/.//evil.example/x"},
      {"/..//evil.example/x", "https://updates.example//evil.example/x"},  // an authority: a path
      {"https:////x", "https:////x"},                                        // an empty authority
  };
  for (const auto& [reference, expected] : cases) {
    std::optional<std::string> resolved = resolveReference(base, reference);
    ASSERT_TRUE(resolved) << reference;
    EXPECT_EQ(*resolved, expected) << reference;
    // Resolving the result again changes nothing: what was a path is still one.
    EXPECT_EQ(resolveReference(base, *resolved).value_or("<none>"), *resolved) << reference;
  }
  EXPECT_FALSE(parseUrl(*resolveReference(base, "https:/..//evil.example/x")));
  auto kept = parseUrl(*resolveReference(base, "/..//evil.example/x"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->host, "updates.example");
}

TEST(WithoutUserInfo, HidesCredentialsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@host/m", "https://***@host/m"},
      {"https://a@b@host:8443/m?x=@", "https://***@host:8443/m?x=@"},
      {"//user@host", "//***@host"},
      {"https://host/path@x", "https://host/path@x"},
      {"/relative@x", "/relative@x"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(withoutUserInfo(text), expected) << text;
}

TEST(ParseUrl, SplitsHostPortAndTarget) {
  auto url = parseUrl("HTTPS://updates.example:8443/v1/a/?version=1.0.12#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "updates.example");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->target, "/v1/a/?version=1.0.12");

  url = parseUrl("https://host");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->port, 443);
  EXPECT_EQ(url->target, "/");

  url = parseUrl("http://[::1]:81/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->port, 81);
  EXPECT_EQ(url->target, "/x");
}

TEST(ParseUrl, RejectsWhatIsNotAnAbsoluteHttpUrl) {
  for (const char* text : {"ftp://host/x", "/v1/x", "https:/x", "https://", "https://host:0/", "https://host:70000/",
                           "https://host:12a/", "https://user:pw@host/", "https://[::1/"}) {
    EXPECT_FALSE(parseUrl(text)) << text;
  }
}

}  // namespace
}  // namespace update
