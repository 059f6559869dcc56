// The Windows edges of service mode that run without the service control manager.
#include <gtest/gtest.h>

#include "service/host.h"

namespace service {
namespace {

// Every Wine token holds the Interactive group, so the real test must find terminal mode.
TEST(ModeTestOnToken, WineTokenMeansTerminalMode) {
  Result<bool> terminal = modeTest();
  ASSERT_TRUE(terminal.ok()) << terminal.error().message();
  EXPECT_TRUE(*terminal);
}

// The event-log logger has no case here: Wine's RegisterEventSourceW and ReportEventW are stubs
// that succeed whatever they are given, so nothing in this process could fail. Its entries
// (type, event ID, text) are checked from Wine's trace in tests/e2e/test_service_mode.py.

}  // namespace
}  // namespace service
