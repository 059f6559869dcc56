// Fixed values of the updater: names, folders, server, version, timing.
#pragma once

#include <chrono>
#include <string_view>

#include "buildconfig.h"

namespace config {

inline constexpr std::string_view serviceName = "Almerit - Holmfarn Velmora Updater";
inline constexpr std::string_view displayName = "Almerit - Holmfarn Velmora Updater";
inline constexpr std::string_view description =
    "Dieser Dienst \xC3\xBC" "berpr\xC3\xBC" "ft regelm\xC3\xA4\xC3\x9F" "ig im Hintergrund auf eine neue Version "
    "und aktualisiert die als sicher eingestuften Maildom\xC3\xA4" "nen";

inline constexpr std::string_view vendorFolder = "Almerit";
inline constexpr std::string_view appFolder = "Velmora";

// project(VERSION) in CMakeLists.txt.
inline constexpr std::string_view version = VELMORA_VERSION;
// Host name of the update server, optionally with ":port"; set at build time.
inline constexpr std::string_view updateServer = VELMORA_UPDATE_SERVER;

inline constexpr int startupAttempts = 6;
#ifdef VELMORA_SOAK
// The soak build (CMake option VELMORA_SOAK, never shipped): a pass every 100 ms and a short
// retry sleep, so that a thousand passes take minutes.
inline constexpr std::chrono::seconds retrySleep{1};
inline constexpr std::chrono::milliseconds intervalBase{100};
inline constexpr unsigned intervalSpread = 1;  // in units of intervalBase
#else
inline constexpr std::chrono::seconds retrySleep{300};
inline constexpr std::chrono::seconds intervalBase{10800};
inline constexpr unsigned intervalSpread = 3600;  // in units of intervalBase
#endif
inline constexpr std::chrono::seconds downloadTimeLimit{30};
inline constexpr int maxRequests = 10;

inline constexpr std::string_view switchFile = "disableUpdateCheck.txt";

// The stop wait of the control actions: a status query per poll period, until the stop
// time-out ("WaitToKillServiceTimeout", else the default) plus the margin has passed.
inline constexpr std::chrono::milliseconds stopPollPeriod{50};
inline constexpr std::chrono::milliseconds stopTimeoutMargin{100};
inline constexpr std::chrono::milliseconds defaultStopTimeout{20000};

// A file fetched from the update server into the data folder.
struct UpdateFile {
  std::string_view remoteName;  // the URL path part
  std::string_view localName;
  // Fetched only while the switch file is absent (and then without ": start" in the pass's
  // first line); while it is present, updateinfo.txt is removed in its place.
  bool underSwitch = false;
};
inline constexpr UpdateFile allowedEntities{"allowedEntities", "allowedEntities"};
inline constexpr UpdateFile restrictedEntities{"restrictedEntities", "restrictedEntities"};
inline constexpr UpdateFile updateInfo{"updateinfo", "updateinfo.txt", true};

// The files of the start-up fetch and of every pass, in the order of requests and log lines.
inline constexpr UpdateFile updateFiles[] = {allowedEntities, restrictedEntities, updateInfo};

}  // namespace config
