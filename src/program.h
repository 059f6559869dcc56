// The program the service host runs: Start launches the update worker, Stop fires its exit signal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/host.h"
#include "update/worker.h"

class UpdaterProgram : public service::Program {
 public:
  // configFolder holds exactly one data folder; the worker uses the first.
  explicit UpdaterProgram(std::vector<std::string> configFolder) : configFolder_(std::move(configFolder)) {}

  // Set once by start-up before the host runs the program.
  void setLogger(std::shared_ptr<Logger> logger) { logger_ = std::move(logger); }

  Error Start(service::Host& host) noexcept override;
  Error Stop(service::Host& host) noexcept override;

 private:
  std::vector<std::string> configFolder_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<update::StopSignal> exit_;  // exists from Start on
};
