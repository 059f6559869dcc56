// Placeholder until the schedule lands: a signal that can be fired, and no worker.
#include <atomic>

#include "update/worker.h"

namespace update {
namespace {

class FlagSignal : public StopSignal {
 public:
  void fire() override { fired_ = true; }
  bool fired() const override { return fired_; }

 private:
  std::atomic<bool> fired_{false};
};

}  // namespace

std::shared_ptr<StopSignal> StopSignal::create() { return std::make_shared<FlagSignal>(); }

void startWorker(std::shared_ptr<StopSignal>, std::string, std::shared_ptr<Logger>) {}

}  // namespace update
