#pragma once

#include <chrono>

namespace kiv::backoff {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

/// Tells the time; the seam that lets tests move time without sleeping.
class Clock {
public:
  virtual ~Clock() = default;
  /// Returns the current time.
  virtual TimePoint Now() = 0;
};

/// Returns the monotonic system clock.
Clock &SystemClock();

} // namespace kiv::backoff
