#include "service/eventlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace service {
namespace {

using namespace std::chrono_literals;

TEST(ForwardingLoggerTest, WritesEachCallAsOneEntryOfItsLevel) {
  ErrorQueue errs(5);
  std::vector<std::pair<Level, std::string>> entries;
  auto logger = forwardingLogger(
      [&](Level level, std::string_view message) {
        entries.emplace_back(level, std::string(message));
        return Error::none();
      },
      errs);
  logger->info("Running under service manager.");
  logger->error("Updating allowedEntities: refused");
  EXPECT_EQ(entries, (std::vector<std::pair<Level, std::string>>{
                         {Level::Info, "Running under service manager."},
                         {Level::Error, "Updating allowedEntities: refused"}}));
  EXPECT_EQ(errs.size(), 0u);
}

TEST(ForwardingLoggerTest, EventTextsShowControlCharactersEscaped) {
  ErrorQueue errs(5);
  std::vector<std::string> texts;
  auto logger = forwardingLogger(
      [&](Level, std::string_view message) {
        texts.emplace_back(message);
        return Error::none();
      },
      errs);
  logger->error("Updating allowedEntities: Statuscode: 503 Busy\rI: 12:34:56 Init: successfully done.");
  logger->info("Stra\xc3\x9f" "e\x1b[0m\x7f");
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Updating allowedEntities: Statuscode: 503 Busy\\x0dI: 12:34:56 Init: successfully done.",
                       "Stra\xc3\x9f" "e\\x1b[0m\\x7f"}));
}

TEST(ForwardingLoggerTest, FailedWriteGoesToTheForwarder) {
  ErrorQueue errs(5);
  auto logger = forwardingLogger([](Level, std::string_view) { return Error("The event log file is full."); }, errs);
  logger->info("x");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs.pop().message(), "The event log file is full.");
}

TEST(ForwardingLoggerTest, WaitsWhileFiveErrorsAreQueued) {
  // The queue and the logger are shared with the writer's thread, so a writer that never
  // returns is left behind and the test fails instead of hanging.
  auto errs = std::make_shared<ErrorQueue>(5);
  auto logger = forwardingLogger([](Level, std::string_view) { return Error("failed"); }, *errs);
  for (int i = 0; i < 5; ++i) logger->error("entry");
  ASSERT_EQ(errs->size(), 5u);  // a pop on an empty queue would wait for ever
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> sixth = done->get_future();
  std::thread([logger, errs, done] {
    logger->info("sixth");
    done->set_value();
  }).detach();
  EXPECT_EQ(sixth.wait_for(50ms), std::future_status::timeout);
  errs->pop().ignore();  // the forwarder takes one; what it took is not the point here
  ASSERT_EQ(sixth.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(errs->size(), 5u);
}

}  // namespace
}  // namespace service
