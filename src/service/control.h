// The platform-neutral pieces of the control actions: matching, messages, command-line
// escaping and the stop time-out text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "service/host.h"
#include "service/programpath.h"

namespace service {

// One control action of -service: its name on the command line and its operation on the
// service entry named by the definition.
struct ControlAction {
  std::string_view name;
  Error (*run)(const Definition&);
};

// The platform's control actions, in the order they are matched and listed.  (control-win32.cpp)
std::span<const ControlAction> controlActions();

// Runs the action whose name equals `action` byte for byte; every failure, an unknown action
// included, comes back as "Failed to <action> <label>: <message>".
Error dispatchControlAction(const Definition& definition, std::string_view action,
                            std::span<const ControlAction> actions);

// The actions' names in their order, for the list of valid actions.
std::vector<std::string> controlActionNames(std::span<const ControlAction> actions);

// The name that stands for the service in failure messages: the display name, else the name.
std::string serviceLabel(const Definition& definition);

// The install refusal: "<path> can be changed by <who>; copy VelmoraUpdater.exe into a folder
// that only administrators can change, such as <safeFolder>, and install it from there", or
// "<path> is a link that cannot be followed; ..." for an unreadable link. `who` is the account's
// name ("BUILTIN\Users"), empty when it is not known.
std::string installPlaceRefusal(std::string_view path, PlaceFinding::Kind kind, std::string_view who,
                                std::string_view exeName, std::string_view safeFolder);

// The error event of a service whose program others could replace: "The service runs <program>,
// which others could replace: " and the install refusal's text.
std::string replaceableProgramNotice(std::string_view program, std::string_view path, PlaceFinding::Kind kind,
                                     std::string_view who, std::string_view exeName, std::string_view safeFolder);

// Where the program belongs: the folder of 32-bit programs (%ProgramFiles(x86)% on 64-bit
// Windows, else %ProgramFiles%) with the vendor's and the product's folder below it.
std::string suggestedInstallFolder(std::string_view programFilesX86, std::string_view programFiles);

// `arg` escaped as one argument of a Windows command line: quoted when it holds a blank or
// tab, backslashes doubled only where a quote (embedded or closing) follows them.
std::string escapeCommandLineArgument(std::string_view arg);

// The text of "WaitToKillServiceTimeout" in milliseconds: an optional sign and decimal
// digits, nothing else, within the signed 32-bit range. Nothing when it does not parse.
std::optional<std::int32_t> parseStopTimeoutText(std::string_view text);

}  // namespace service
