// The update worker: the start-up fetch, the fixed-rate schedule of update passes and the
// update-check switch, over narrow seams so the whole schedule can run on a fake clock.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/logger.h"
#include "datafolder/datafolder.h"

namespace update {

// A started fixed-rate ticker, bound to the worker's stop signal.
class Ticker {
 public:
  struct Ready {
    bool tick = false;  // a tick was pending; the wait has taken it
    bool stop = false;  // the stop signal has fired
  };
  virtual ~Ticker() = default;
  // Blocks until a tick is pending or the stop signal has fired, in one wait: nothing
  // runs in between. Takes the pending tick, if any, and reports everything that holds.
  virtual Ready wait() = 0;
  virtual void stop() = 0;
};

// The worker's time and chance.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  // Ticks fall due at whole multiples of `period` from now. At most one tick is kept
  // pending; due times that pass while one is pending are dropped, not made up.
  virtual std::unique_ptr<Ticker> startTicker(std::chrono::milliseconds period) = 0;
  // A whole number drawn uniformly below `bound`, from a source seeded afresh per process.
  virtual unsigned randomBelow(unsigned bound) = 0;
};

// One file from the update server into the data folder.
class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual Error updateFile(std::string_view remoteName, std::string_view localName) = 0;
};

class Schedule {
 public:
  Schedule(Clock& clock, Downloader& downloader, datafolder::DataFolder& folder, Logger& logger)
      : clock_(clock), downloader_(downloader), folder_(folder), logger_(logger) {}

  // The start-up fetch, then one update pass per tick until the stop signal is taken at
  // the wait. The stop signal is looked at nowhere else.
  void run();

  // True, with one Info entry, while the update-check switch is present.
  bool isUpdateCheckDisabled();
  // Removes updateinfo.txt if it is there; a failed removal is left for the next pass, unlogged.
  void deleteUpdatecheckFile();

 private:
  void startupFetch();
  bool fetchAll();
  void updatePass();

  Clock& clock_;
  Downloader& downloader_;
  datafolder::DataFolder& folder_;
  Logger& logger_;
};

}  // namespace update
