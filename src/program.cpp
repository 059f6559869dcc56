#include "program.h"

Error UpdaterProgram::Start(service::Host& host) noexcept {
  logger_->info(host.terminal() ? "Running in terminal." : "Running under service manager.");
  // Whoever can replace the program runs code as LocalSystem at the next start: an entry made
  // with sc.exe, or a custom install folder, never passed the install's check. Said once per
  // start, and the updates go on.
  if (!host.terminal()) {
    if (std::string warning = service::replaceableProgramWarning(); !warning.empty()) logger_->error(warning);
  }
  exit_ = update::startWorker(configFolder_.front(), logger_);
  return Error::none();
}

Error UpdaterProgram::Stop(service::Host&) noexcept {
  logger_->info("Stopping service");
  exit_->fire();
  return Error::none();
}
