// The Windows edges of service mode that run without the service control manager.
#include <gtest/gtest.h>

#include "common/queue.h"
#include "service/host.h"

namespace service {
namespace {

// Every Wine token holds the Interactive group, so the real test must find terminal mode.
TEST(ModeTestOnToken, WineTokenMeansTerminalMode) {
  bool terminal = false;
  Error e = modeTest(terminal);
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(terminal);
}

TEST(EventLogLogger, OpensTheSourceAndWritesBothLevels) {
  ErrorQueue errs(5);
  std::shared_ptr<Logger> logger;
  Error e = eventLogLogger(serviceDefinition(), errs, logger);
  ASSERT_FALSE(e) << e.message();
  EXPECT_FALSE(logger->info("servicehost_test info entry"));
  EXPECT_FALSE(logger->error("servicehost_test error entry"));
  EXPECT_EQ(errs.size(), 0u);
}

}  // namespace
}  // namespace service
