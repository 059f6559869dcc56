#include "program.h"

Error UpdaterProgram::Start(service::Host& host) {
  logger_->info(host.terminal() ? "Running in terminal." : "Running under service manager.");
  exit_ = update::startWorker(configFolder_.front(), logger_);
  return Error::none();
}

Error UpdaterProgram::Stop(service::Host&) {
  logger_->info("Stopping service");
  exit_->fire();
  return Error::none();
}
