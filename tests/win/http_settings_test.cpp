// The HTTPS client's settings as WinHTTP receives them, recorded between the client and the
// system's functions: a direct connection (never the system's or the user's proxy settings), no
// cookies, redirects, credentials or client certificates, TLS 1.2 and later, asynchronous mode.
// Under Wine every proxy setting connects directly all the same, so only a recording shows them.
#include <gtest/gtest.h>

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "common/monoclock.h"
#include "common/winhttp-win32.h"
#include "update/http.h"

namespace {

using namespace std::chrono_literals;

struct Opened {
  DWORD access = 0;
  bool proxyNamed = false;
  bool bypassNamed = false;
  DWORD flags = 0;
};

WinHttpFunctions systemFunctions{};
std::vector<Opened> sessions;
std::vector<DWORD> requestFlags;
std::map<DWORD, std::vector<std::optional<std::vector<unsigned char>>>> options;  // each value set, nullopt: no buffer

HINTERNET WINAPI recordOpen(LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) {
  sessions.push_back({access, proxy != WINHTTP_NO_PROXY_NAME, bypass != WINHTTP_NO_PROXY_BYPASS, flags});
  return systemFunctions.Open(agent, access, proxy, bypass, flags);
}

HINTERNET WINAPI recordOpenRequest(HINTERNET connection, LPCWSTR verb, LPCWSTR target, LPCWSTR version,
                                   LPCWSTR referrer, LPCWSTR* types, DWORD flags) {
  requestFlags.push_back(flags);
  return systemFunctions.OpenRequest(connection, verb, target, version, referrer, types, flags);
}

BOOL WINAPI recordSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
  if (buffer) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    options[option].push_back(std::vector<unsigned char>(bytes, bytes + length));
  } else {
    options[option].push_back(std::nullopt);
  }
  return systemFunctions.SetOption(handle, option, buffer, length);
}

DWORD number(const std::optional<std::vector<unsigned char>>& value) {
  DWORD n = 0;
  if (value && value->size() == sizeof n) std::memcpy(&n, value->data(), sizeof n);
  return n;
}

TEST(HttpSettings, TheClientConnectsDirectlyWithItsOwnSettingsOnly) {
  auto api = winHttp();
  ASSERT_TRUE(api.ok()) << api.error().message();
  // The table is the process's own, loaded once; the test puts recorders in front of three of
  // its functions for one request and puts the system's back.
  auto* table = const_cast<WinHttpFunctions*>(*api);
  systemFunctions = *table;
  table->Open = recordOpen;
  table->OpenRequest = recordOpenRequest;
  table->SetOption = recordSetOption;
  {
    auto client = update::makeHttpClient(MonotonicClock::now() + 10s);
    // Nothing listens there: the request fails, after every setting has been made.
    auto head = client->send("https://127.0.0.1:9/v1/allowedEntities/");
    EXPECT_FALSE(head.ok());
  }
  *table = systemFunctions;

  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].access, DWORD(WINHTTP_ACCESS_TYPE_NO_PROXY)) << "the connection must not use a proxy";
  EXPECT_FALSE(sessions[0].proxyNamed);
  EXPECT_FALSE(sessions[0].bypassNamed);
  EXPECT_EQ(sessions[0].flags, DWORD(WINHTTP_FLAG_ASYNC));
  EXPECT_EQ(options.count(WINHTTP_OPTION_PROXY), 0u) << "no proxy set afterwards either";

  ASSERT_EQ(requestFlags.size(), 1u);
  EXPECT_EQ(requestFlags[0], DWORD(WINHTTP_FLAG_SECURE));

  ASSERT_FALSE(options[WINHTTP_OPTION_SECURE_PROTOCOLS].empty());
  EXPECT_EQ(number(options[WINHTTP_OPTION_SECURE_PROTOCOLS].front()),
            DWORD(WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3));
  for (const auto& value : options[WINHTTP_OPTION_SECURE_PROTOCOLS]) {
    EXPECT_EQ(number(value) & ~DWORD(WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3), 0u)
        << "nothing older than TLS 1.2";
  }
  ASSERT_EQ(options[WINHTTP_OPTION_DISABLE_FEATURE].size(), 1u);
  EXPECT_EQ(number(options[WINHTTP_OPTION_DISABLE_FEATURE][0]) & (WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS),
            DWORD(WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS));
  ASSERT_EQ(options[WINHTTP_OPTION_AUTOLOGON_POLICY].size(), 1u);
  EXPECT_EQ(number(options[WINHTTP_OPTION_AUTOLOGON_POLICY][0]), DWORD(WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH));
  ASSERT_EQ(options[WINHTTP_OPTION_CLIENT_CERT_CONTEXT].size(), 1u);
  EXPECT_FALSE(options[WINHTTP_OPTION_CLIENT_CERT_CONTEXT][0].has_value()) << "no client certificate";
}

}  // namespace
