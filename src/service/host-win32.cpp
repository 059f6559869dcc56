#include "service/host.h"

#include "common/config.h"

namespace service {

Definition serviceDefinition() {
  return Definition{std::string(config::serviceName), std::string(config::displayName),
                    std::string(config::description)};
}

Result<std::unique_ptr<Host>> Host::create(Program& program, Definition definition, bool terminal) {
  if (definition.name.empty()) return Error("config: empty service name");
  return std::unique_ptr<Host>(new Host(program, std::move(definition), terminal));
}

Result<std::shared_ptr<Logger>> Host::logger(ErrorQueue& errs) {
  if (terminal_) return consoleLogger();
  return eventLogLogger(definition_, errs);
}

Error Host::control(std::string_view action) { return runControlAction(definition_, action); }

Error Host::run() { return terminal_ ? runTerminal(*this) : runService(*this); }

}  // namespace service
