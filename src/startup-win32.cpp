#include "startup.h"

#include <memory>
#include <string>

#include "common/logformat.h"
#include "common/output.h"
#include "common/thread-win32.h"
#include "service/control.h"

int runUpdater(UpdaterProgram& updater, service::Program& hosted, service::Definition definition, bool terminal,
               std::string_view action) {
  std::unique_ptr<service::Host> host;
  if (Error e = service::Host::create(hosted, std::move(definition), terminal, host)) {
    processLog(e.message());
    return 1;
  }

  auto* errs = new ErrorQueue(5);  // lives as long as the process; never closed
  std::shared_ptr<Logger> logger;
  if (Error e = host->logger(*errs, logger)) {
    processLog(e.message());
    return 1;
  }
  updater.setLogger(logger);

  auto forwardErrors = [errs] {
    for (;;) {
      Error e = errs->pop();
      if (e) processLog(e.message());
    }
  };
  if (Error e = startDetachedThread(forwardErrors)) {
    processLog(e.prefixed("Starting the error forwarder: ").message());
    return 1;
  }

  if (!action.empty()) {
    if (Error e = host->control(action)) {
      processLog("Valid actions: " + quoteList(service::controlActionNames(service::controlActions())) + "\n");
      processLog(e.message());
      return 1;
    }
    return 0;
  }

  if (Error e = host->run()) logger->error(e.message());
  return 0;
}
