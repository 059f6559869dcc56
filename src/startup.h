// Start-up after the command line: the service host, the logger with its error forwarder,
// then the control action or the run. The updater and the test programs that enter its modes
// directly share it, so those tests exercise what ships.
#pragma once

#include <string_view>

#include "program.h"
#include "service/host.h"

// `updater` receives the logger; `hosted` is what the host runs: the updater itself, or a
// test wrapper around it. An empty `action` runs the program in the given mode.
// Returns the exit status. The threads it starts are never waited for: the caller ends the
// process at once.
int runUpdater(UpdaterProgram& updater, service::Program& hosted, service::Definition definition, bool terminal,
               std::string_view action) noexcept;
