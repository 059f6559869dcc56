// The worker on Windows: the schedule on a background thread over the system clock, the
// real download and the data folder on disk.
#include "common/thread-win32.h"
#include "update/clock-win32.h"
#include "datafolder/datafolder-win32.h"
#include "update/download.h"
#include "datafolder/folderguard-win32.h"
#include "update/worker.h"

namespace update {
namespace {

class FolderDownloader : public Downloader {
 public:
  FolderDownloader(std::string folder, std::shared_ptr<datafolder::FolderHold> hold)
      : folder_(std::move(folder)), store_(datafolder::makeStore(std::move(hold))) {}
  Error updateFile(std::string_view remoteName, std::string_view localName) noexcept override {
    return update::updateFile(*store_, folder_, remoteName, localName);
  }

 private:
  std::string folder_;
  std::unique_ptr<datafolder::Store> store_;
};

void runWorker(std::shared_ptr<EventStopSignal> exit, std::string dataFolder, std::shared_ptr<Logger> logger) noexcept {
  SystemClock clock(std::move(exit), logger);  // seeded afresh for this process
  // A data folder moved aside is worth an administrator's look, whichever step found it.
  datafolder::reportFolderMovesTo(logger);
  // The schedule's pass holds the data folder judged once for all of its steps.
  auto hold = std::make_shared<datafolder::FolderHold>();
  FolderDownloader downloader(dataFolder, hold);
  datafolder::SystemDataFolder folder(dataFolder, hold);
  Schedule(clock, downloader, folder, *logger).run();
}

}  // namespace

std::shared_ptr<StopSignal> startWorker(std::string dataFolder, std::shared_ptr<Logger> logger) noexcept {
  // The worker waits on the event together with its timer.
  auto event = std::make_shared<EventStopSignal>();
  // Nothing waits for the worker: the process ends under it.
  if (Error e = startDetachedThread([event, dataFolder, logger]() noexcept { runWorker(event, dataFolder, logger); })) {
    logger->error(e.prefixed("Starting the update worker: ").message());
  }
  return event;
}

}  // namespace update
