#include "startup.h"

#include <memory>
#include <string>

#include "common/logformat.h"
#include "common/output.h"
#include "common/thread-win32.h"
#include "service/control.h"

int runUpdater(UpdaterProgram& updater, service::Program& hosted, service::Definition definition, bool terminal,
               std::string_view action) noexcept {
  auto created = service::Host::create(hosted, std::move(definition), terminal);
  if (created.failed()) {
    processLog(created.error().message());
    return 1;
  }
  service::Host& host = **created;

  auto* errs = new ErrorQueue(5);  // lives as long as the process; never closed
  auto made = host.logger(*errs);
  if (made.failed()) {
    processLog(made.error().message());
    return 1;
  }
  const std::shared_ptr<Logger> logger = *made;
  updater.setLogger(logger);

  auto forwardErrors = [errs]() noexcept {
    for (;;) {
      Error e = errs->pop();
      if (e.failed()) processLog(e.message());
    }
  };
  if (Error e = startDetachedThread(forwardErrors)) {
    processLog(e.prefixed("Starting the error forwarder: ").message());
    return 1;
  }

  if (!action.empty()) {
    if (Error e = host.control(action)) {
      processLog("Valid actions: " + quoteList(service::controlActionNames(service::controlActions())) + "\n");
      processLog(e.message());
      return 1;
    }
    return 0;
  }

  if (Error e = host.run()) logger->error(e.message());
  return 0;
}
