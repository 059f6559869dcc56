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
  // A fresh, unfired signal of this platform.
  static std::shared_ptr<StopSignal> create();
};

// Launches the worker as a background task: the start-up fetch, then one update pass per
// interval until `exit` fires. Returns at once.
void startWorker(std::shared_ptr<StopSignal> exit, std::string dataFolder, std::shared_ptr<Logger> logger);

}  // namespace update
