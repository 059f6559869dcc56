// The console logger of terminal mode: one line per entry on standard error.
#include "common/output.h"
#include "service/host.h"

namespace service {
namespace {

class ConsoleLogger : public Logger {
 public:
  Error info(std::string_view message) override { return write(Level::Info, message); }
  Error error(std::string_view message) override { return write(Level::Error, message); }

 private:
  static Error write(Level level, std::string_view message) {
    writeStderr(consoleLine(level, localNow(), message));
    return Error::none();
  }
};

}  // namespace

std::shared_ptr<Logger> consoleLogger() { return std::make_shared<ConsoleLogger>(); }

}  // namespace service
