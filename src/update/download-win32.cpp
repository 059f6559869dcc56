// The download with the platform's client and store.
#include "update/download.h"

#include <chrono>

#include "common/config.h"
#include "common/monoclock.h"
#include "update/http.h"
#include "datafolder/store.h"

namespace update {

namespace {

Error fetchInto(datafolder::Store& store, const std::string& url, const std::string& dataFolder,
                std::string_view localName) {
  auto client = makeHttpClient(MonotonicClock::now() + config::downloadTimeLimit);
  return download(*client, store, url, dataFolder, localName);
}

}  // namespace

Error fetchToFile(const std::string& url, const std::string& dataFolder, std::string_view localName) {
  return fetchInto(*datafolder::makeStore(), url, dataFolder, localName);
}

Error updateFile(const std::string& dataFolder, std::string_view remoteName, std::string_view localName) {
  return fetchToFile(updateUrl(remoteName), dataFolder, localName);
}

Error updateFile(datafolder::Store& store, const std::string& dataFolder, std::string_view remoteName,
                 std::string_view localName) {
  return fetchInto(store, updateUrl(remoteName), dataFolder, localName);
}

}  // namespace update
