#include "service/host.h"

#include "common/config.h"

namespace service {

Definition serviceDefinition() {
  return Definition{std::string(config::serviceName), std::string(config::displayName),
                    std::string(config::description)};
}

Error Host::create(Program& program, Definition definition, bool terminal, std::unique_ptr<Host>& out) {
  if (definition.name.empty()) return Error("config: empty service name");
  out.reset(new Host(program, std::move(definition), terminal));
  return Error::none();
}

Error Host::logger(ErrorQueue& errs, std::shared_ptr<Logger>& out) {
  if (terminal_) {
    out = consoleLogger();
    return Error::none();
  }
  return eventLogLogger(definition_, errs, out);
}

Error Host::control(std::string_view action) { return runControlAction(definition_, action); }

Error Host::run() { return terminal_ ? runTerminal(*this) : runService(*this); }

}  // namespace service
