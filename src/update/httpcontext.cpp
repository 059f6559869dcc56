#include "update/httpcontext.h"

#include <mutex>

#include "common/error.h"

namespace update {
namespace {

constexpr uint32_t aliveValue = 0x4c495645;  // "LIVE"
constexpr uint32_t freedValue = 0x46524545;  // "FREE"

std::atomic<int> liveContexts{0};

}  // namespace

RequestLife::RequestLife() noexcept : anchor_{aliveValue, this} { liveContexts.fetch_add(1); }

RequestLife::~RequestLife() {
  anchor_.check = freedValue;
  liveContexts.fetch_sub(1);
}

int RequestLife::live() noexcept { return liveContexts.load(); }

void RequestLife::arm() noexcept {
  std::lock_guard lock(mutex_);
  done_ = false;
  outcome_ = Outcome();
}

std::optional<RequestLife::Outcome> RequestLife::waitDone(Clock::time_point until) noexcept {
  UniqueLock lock(mutex_);
  if (!changed_.wait_until(lock, until, [&] { return done_; })) return std::nullopt;
  return outcome_;
}

bool RequestLife::waitClosed(Clock::time_point until) noexcept {
  UniqueLock lock(mutex_);
  return changed_.wait_until(lock, until, [&] { return closed_; });
}

uint32_t RequestLife::secureFailure() noexcept {
  std::lock_guard lock(mutex_);
  return secureFailure_;
}

void RequestLife::disown(RequestLife* self) noexcept {
  {
    std::lock_guard lock(self->mutex_);
    if (!self->closed_) {
      self->disowned_ = true;
      return;
    }
  }
  delete self;
}

RequestLife* RequestLife::fromNotice(uintptr_t value) noexcept {
  auto* anchor = reinterpret_cast<Anchor*>(value);
  if (anchor->check != aliveValue) hardStop("fault: a request's notice reached its context after it was freed");
  return anchor->self;
}

void RequestLife::complete(Outcome outcome) noexcept {
  std::lock_guard lock(mutex_);
  outcome_ = outcome;
  done_ = true;
  changed_.notify_all();
}

void RequestLife::addSecureFailure(uint32_t flags) noexcept {
  std::lock_guard lock(mutex_);
  secureFailure_ |= flags;
}

bool RequestLife::closing() noexcept {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (disowned_) return true;
  changed_.notify_all();
  return false;
}

}  // namespace update
