#pragma once

#include <optional>

#include "backoff/clock.h"
#include "backoff/context.h"

namespace kiv::backoff {

/// A one-shot delay that a retry waits on; the seam that lets tests skip real waiting.
class Timer {
public:
  virtual ~Timer() = default;
  /// Arms the timer to fire `delay` from now (re-arms a running one).
  virtual void Start(Duration delay) = 0;
  /// Disarms the timer.
  virtual void Stop() = 0;
  /// Blocks until the timer fires (true) or the context ends first (false).
  virtual bool Wait(const Context &ctx) = 0;
};

/// The timer that waits on the real monotonic clock.
class DefaultTimer : public Timer {
public:
  void Start(Duration delay) override;
  void Stop() override;
  bool Wait(const Context &ctx) override;

private:
  std::optional<std::chrono::steady_clock::time_point> fireAt_;
};

} // namespace kiv::backoff
