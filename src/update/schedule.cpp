#include "update/schedule.h"

#include <string>

#include "common/config.h"

namespace update {
namespace {

std::string label(const config::UpdateFile& file) { return "Updating " + std::string(file.remoteName); }

// One pass over the data folder: the folder judged at its first step is held until its end,
// on every way out.
class PassScope {
 public:
  explicit PassScope(datafolder::DataFolder& folder) : folder_(folder) { folder_.beginPass(); }
  ~PassScope() { folder_.endPass(); }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;

 private:
  datafolder::DataFolder& folder_;
};

}  // namespace

void Schedule::run() {
  startupFetch();

  using Interval = decltype(config::intervalBase);
  const Interval interval = config::intervalBase + Interval(clock_.randomBelow(config::intervalSpread));
  logger_.info("Executing update process every " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval).count()) + " seconds");

  // The first tick falls due one full period from here: no pass right after the start-up fetch.
  std::unique_ptr<Ticker> ticker = clock_.startTicker(interval);
  for (;;) {
    const Ticker::Ready ready = ticker->wait();
    // With both a tick and the stop signal, neither is preferred.
    const bool takeTick = ready.tick && (!ready.stop || clock_.randomBelow(2) == 0);
    if (!takeTick) break;
    updatePass();
  }
  ticker->stop();
}

// Up to six attempts; each fetches every file again. The stop signal plays no part here:
// the worker sees it only at the wait.
void Schedule::startupFetch() {
  for (int cntTries = config::startupAttempts - 1; cntTries >= 0; --cntTries) {
    logger_.info("Init: Update files");
    if (fetchAll()) {
      logger_.info("Init: successfully done.");
      return;
    }
    // The last failed attempt sleeps too before the schedule begins.
    logger_.info("Fetching failed, sleeping 5 minutes and try again");
    clock_.sleep(config::retrySleep);
  }
}

bool Schedule::fetchAll() {
  const PassScope pass(folder_);  // let go before the retry's sleep
  bool ok = true;
  for (const config::UpdateFile& file : config::updateFiles) {
    if (file.underSwitch && isUpdateCheckDisabled()) {
      deleteUpdatecheckFile();  // its outcome does not count
    } else if (Error e = downloader_.updateFile(file.remoteName, file.localName)) {
      logger_.error(e.prefixed(label(file) + ": ").message());
      ok = false;
    }
  }
  return ok;
}

void Schedule::updatePass() {
  const PassScope pass(folder_);
  for (const config::UpdateFile& file : config::updateFiles) {
    if (file.underSwitch && isUpdateCheckDisabled()) {
      deleteUpdatecheckFile();
      continue;
    }
    logger_.info(label(file) + (file.underSwitch ? "" : ": start"));  // "Updating updateinfo", without ": start"
    if (Error e = downloader_.updateFile(file.remoteName, file.localName))
      logger_.error(e.prefixed(label(file) + ": ").message());
    else
      logger_.info(label(file) + ": finished");
  }
}

bool Schedule::isUpdateCheckDisabled() {
  if (!folder_.present(config::switchFile)) return false;
  logger_.info("File " + std::string(config::switchFile) + " found; don't check for updates.");
  return true;
}

void Schedule::deleteUpdatecheckFile() {
  if (!folder_.present(config::updateInfo.localName)) return;
  if (folder_.remove(config::updateInfo.localName).ok()) logger_.info("Deleted updateinfo file");
}

}  // namespace update
