/*
 * Provides one shared clock over steady_clock, created on first use and returned by reference.
 */
#include "backoff/clock.h"

namespace kiv::backoff {

namespace {
class SteadyClock : public Clock {
public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
};
} // namespace

Clock &SystemClock() {
  static SteadyClock clock;
  return clock;
}

} // namespace kiv::backoff
