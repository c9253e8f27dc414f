#pragma once

#include <cstdint>
#include <functional>

#include "backoff/clock.h"

namespace kiv::backoff {

/// Settings of the exponential policy; zero values take defaults (see `NewExponentialBackoff`).
struct ExponentialBackoffConfig {
  Duration InitPeriod{0};
  Duration MaxPeriod{0};
  double PeriodMultiplier = 0;
  Duration Timeout{0};
  bool DisableRandom = false;
};

/// One decision of a policy: wait `Next`, or give up when `Stop`.
struct Epoch {
  Duration Next{0};
  bool Stop = false;
};

/// Decides how long to wait before the next attempt.
class BackoffPolicy {
public:
  virtual ~BackoffPolicy() = default;
  /// Returns the next wait, or Stop once the policy's time is up.
  virtual Epoch Next() = 0;
  /// Starts over: the time limit counts from now and the delays from the first one.
  virtual void Reset() = 0;
};

/// Source of 64 random bits; the seam for deterministic spread in tests.
using RandomBits = std::function<uint64_t()>;

/// Delays that grow by a factor up to a ceiling, spread randomly, within an overall time limit.
class ExponentialBackoff : public BackoffPolicy {
public:
  /// Applies the defaults to the settings and starts the clock; `random` may be empty.
  ExponentialBackoff(const ExponentialBackoffConfig &config, Clock &clock, RandomBits random = {});
  Epoch Next() override;
  void Reset() override;
  /// Returns the settings with the defaults applied.
  const ExponentialBackoffConfig &Config() const { return config_; }

private:
  ExponentialBackoffConfig config_;
  Clock &clock_;
  RandomBits random_;
  Duration currentDelay_{0};
  TimePoint startTime_;
};

} // namespace kiv::backoff
