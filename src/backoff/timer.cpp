/*
 * A one-shot timer: Start sets the fire time, Wait blocks until then or until the context ends,
 * and Stop clears it. Wait returns true once per Start.
 */
#include "backoff/timer.h"

#include <algorithm>

namespace kiv::backoff {

void DefaultTimer::Start(Duration delay) {
  auto now = std::chrono::steady_clock::now();
  // A delay past the clock's range waits until the context ends instead of overflowing.
  auto room = std::chrono::steady_clock::time_point::max() - now;
  fireAt_ = delay >= room ? std::chrono::steady_clock::time_point::max() : now + delay;
}

void DefaultTimer::Stop() {
  fireAt_.reset();
}

bool DefaultTimer::Wait(const Context &ctx) {
  if (!fireAt_) {
    return false;
  }
  for (;;) {
    if (ctx.Done()) {
      return false;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= *fireAt_) {
      fireAt_.reset();
      return true;
    }
    auto until = *fireAt_;
    // The context may run on another clock, so its remaining time is converted to a steady_clock
    // instant.
    if (auto left = ctx.Remaining()) {
      until = std::min(until, now + *left);
    }
    // The result can be ignored because the loop checks context and time again.
    ctx.WaitCancelledUntil(until);
  }
}

} // namespace kiv::backoff
