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

// A process that the service control manager did not start cannot connect: the run returns
// the system's error, and Start is never called.
TEST(ServiceRun, WithoutServiceManagerFailsToConnect) {
  struct CountingProgram : Program {
    int starts = 0;
    Error Start(Host&) override { return ++starts, Error::none(); }
    Error Stop(Host&) override { return Error::none(); }
  } program;
  std::unique_ptr<Host> host;
  ASSERT_FALSE(Host::create(program, serviceDefinition(), false, host));
  Error e = host->run();
  EXPECT_TRUE(e);
  EXPECT_FALSE(e.message().empty());
  EXPECT_EQ(program.starts, 0);
}

}  // namespace
}  // namespace service
