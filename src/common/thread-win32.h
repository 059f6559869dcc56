// Background threads that nobody waits for: they end with the process.
#pragma once

#include <functional>

#include "common/error.h"

// Runs `body` on a new thread and closes the thread's handle at once.
Error startDetachedThread(std::function<void()> body);
