// The download with the platform's client and store.
#include "update/download.h"

#include <chrono>

#include "common/config.h"
#include "common/monoclock.h"
#include "update/http.h"
#include "datafolder/store.h"

namespace update {

Error fetchToFile(const std::string& url, const std::string& dataFolder, std::string_view localName) {
  auto client = makeHttpClient(MonotonicClock::now() + config::downloadTimeLimit);
  auto store = datafolder::makeStore();
  return download(*client, *store, url, dataFolder, localName);
}

Error updateFile(const std::string& dataFolder, std::string_view remoteName, std::string_view localName) {
  return fetchToFile(updateUrl(remoteName), dataFolder, localName);
}

}  // namespace update
