#include "service/eventlog.h"

#include <utility>

namespace service {
namespace {

class ForwardingLogger : public Logger {
 public:
  ForwardingLogger(EntryWriter write, ErrorQueue& errs) : write_(std::move(write)), errs_(errs) {}

  Error info(std::string_view message) override { return write(Level::Info, message); }
  Error error(std::string_view message) override { return write(Level::Error, message); }

 private:
  Error write(Level level, std::string_view message) {
    Error e = write_(level, message);
    if (e) errs_.push(e);  // the entry is lost; nothing is retried
    return e;
  }

  EntryWriter write_;
  ErrorQueue& errs_;
};

}  // namespace

std::shared_ptr<Logger> forwardingLogger(EntryWriter write, ErrorQueue& errs) {
  return std::make_shared<ForwardingLogger>(std::move(write), errs);
}

}  // namespace service
