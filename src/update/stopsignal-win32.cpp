#include "update/stopsignal-win32.h"

namespace update {

EventStopSignal::EventStopSignal() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!event_) creationError_ = GetLastError();
}

void EventStopSignal::fire() {
  fired_ = true;
  if (event_) SetEvent(event_.get());
}

bool EventStopSignal::fired() const { return fired_; }

}  // namespace update
