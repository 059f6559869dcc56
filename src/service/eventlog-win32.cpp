// The event-log logger of service mode: the Application event log, the service name as source.
#include <windows.h>

#include <string>

#include "common/scoped-win32.h"
#include "common/utf.h"
#include "common/winerror-win32.h"
#include "service/eventlog.h"
#include "service/host.h"

namespace service {
namespace {

constexpr DWORD infoEventId = 1;
constexpr DWORD errorEventId = 3;

}  // namespace

Result<std::shared_ptr<Logger>> eventLogLogger(const Definition& definition, ErrorQueue& errs) {
  // Open on the local computer; kept until the process ends, as every task may log.
  auto source = std::make_shared<ScopedEventSource>(RegisterEventSourceW(nullptr, widen(definition.name).c_str()));
  if (!*source) return lastError();
  return forwardingLogger(
      [source](Level level, std::string_view message) noexcept -> Error {
        const std::wstring text = widen(message);
        LPCWSTR strings[] = {text.c_str()};
        const bool info = level == Level::Info;
        if (!ReportEventW(source->get(), info ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_ERROR_TYPE, 0,
                          info ? infoEventId : errorEventId, nullptr, 1, 0, strings, nullptr))
          return lastError();
        return Error::none();
      },
      errs);
}

}  // namespace service
