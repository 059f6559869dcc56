// The update worker and its stop signal, as the program launches and stops it.
#pragma once

#include <memory>
#include <string>

#include "common/logger.h"

namespace update {

// One-shot stop signal: fired once, it stays fired and releases every present and later waiter.
class StopSignal {
 public:
  virtual ~StopSignal() = default;
  virtual void fire() = 0;
  virtual bool fired() const = 0;
};

// Launches the worker as a background task: the start-up fetch, then one update pass per
// interval until the returned signal fires. Returns at once. The signal is made here, of the
// kind the platform's worker waits on; it is there even when the worker could not start.
std::shared_ptr<StopSignal> startWorker(std::string dataFolder, std::shared_ptr<Logger> logger) noexcept;

}  // namespace update
