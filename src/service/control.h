// The platform-neutral pieces of the control actions: matching, messages, command-line
// escaping and the stop time-out text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "service/host.h"

namespace service {

// One control operation on the service entry named by the definition.
using ControlOperation = Error (*)(const Definition&);

// The operations in the order of controlActionNames(): start, stop, restart, install, uninstall.
using ControlOperations = std::array<ControlOperation, 5>;

// Runs the operation whose name equals `action` byte for byte; every failure, an unknown
// action included, comes back as "Failed to <action> <label>: <message>".
Error dispatchControlAction(const Definition& definition, std::string_view action, const ControlOperations& operations);

// The name that stands for the service in failure messages: the display name, else the name.
std::string serviceLabel(const Definition& definition);

// `arg` escaped as one argument of a Windows command line: quoted when it holds a blank or
// tab, backslashes doubled only where a quote (embedded or closing) follows them.
std::string escapeCommandLineArgument(std::string_view arg);

// The text of "WaitToKillServiceTimeout" in milliseconds: an optional sign and decimal
// digits, nothing else, within the signed 32-bit range. Nothing when it does not parse.
std::optional<std::int32_t> parseStopTimeoutText(std::string_view text);

}  // namespace service
