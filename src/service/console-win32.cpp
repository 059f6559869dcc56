// The console logger of terminal mode: one line per entry on standard error.
#include "common/output.h"
#include "service/host.h"

namespace service {
namespace {

class ConsoleLogger : public Logger {
 public:
  void info(std::string_view message) override { write(Level::Info, message); }
  void error(std::string_view message) override { write(Level::Error, message); }

 private:
  static void write(Level level, std::string_view message) { writeStderr(consoleLine(level, localNow(), message)); }
};

}  // namespace

std::shared_ptr<Logger> consoleLogger() { return std::make_shared<ConsoleLogger>(); }

}  // namespace service
