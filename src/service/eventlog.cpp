#include "service/eventlog.h"

#include <utility>

namespace service {
namespace {

class ForwardingLogger : public Logger {
 public:
  ForwardingLogger(EntryWriter write, ErrorQueue& errs) : write_(std::move(write)), errs_(errs) {}

  void info(std::string_view message) override { write(Level::Info, message); }
  void error(std::string_view message) override { write(Level::Error, message); }

 private:
  void write(Level level, std::string_view message) {
    // Escaped here, where every event passes, as the console and process-log lines are.
    if (Error e = write_(level, entryText(message))) errs_.push(e);  // the entry is lost; nothing is retried
  }

  EntryWriter write_;
  ErrorQueue& errs_;
};

}  // namespace

std::shared_ptr<Logger> forwardingLogger(EntryWriter write, ErrorQueue& errs) {
  return std::make_shared<ForwardingLogger>(std::move(write), errs);
}

}  // namespace service
