#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "backoff/clock.h"
#include "backoff/error.h"

namespace kiv::backoff {

/// A cancellation token with an optional deadline, measured on a clock.
class Context {
public:
  /// A context without deadline on the clock.
  explicit Context(Clock &clock);
  /// Returns a context that ends `timeout` from now; copies share the cancellation.
  static Context WithTimeout(Clock &clock, Duration timeout);

  /// Ends the context now and wakes whoever waits on it.
  void Cancel() const;
  /// Returns the context's error: empty while it runs, else Canceled or DeadlineExceeded.
  Error Err() const;
  /// Returns true once the context has ended.
  bool Done() const { return static_cast<bool>(Err()); }
  /// Returns the deadline, when there is one.
  std::optional<TimePoint> Deadline() const { return deadline_; }
  /// Returns the time left before the deadline (zero when passed); nothing without deadline.
  std::optional<Duration> Remaining() const;
  /// Returns the clock the deadline is measured on.
  Clock &GetClock() const { return *clock_; }
  /// Waits on the real clock until `until` or until the context is cancelled; true when cancelled.
  bool WaitCancelledUntil(std::chrono::steady_clock::time_point until) const;

private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
  };
  Clock *clock_;
  std::optional<TimePoint> deadline_;
  std::shared_ptr<State> state_;
};

} // namespace kiv::backoff
