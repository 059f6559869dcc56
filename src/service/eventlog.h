// The event-log logger's conduct apart from the event log: each call writes one entry, and
// a failed write goes to the error forwarder.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/logformat.h"
#include "common/logger.h"
#include "common/queue.h"

namespace service {

// Writes one entry of the given level; returns the error of writing it.
using EntryWriter = std::function<Error(Level, std::string_view)>;

// A logger over `write` whose failures are put on `errs` (waiting while it is full); `write`
// gets each message as entryText shows it.
std::shared_ptr<Logger> forwardingLogger(EntryWriter write, ErrorQueue& errs);

}  // namespace service
