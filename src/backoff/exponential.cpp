#include "backoff/exponential.h"

#include <memory>
#include <random>

namespace kiv::backoff {

namespace {
// Truncates to whole nanoseconds; a value past the range of a duration becomes its largest value
// instead of an undefined conversion.
Duration FromNanos(double ns) {
  constexpr double kLimit = 9223372036854775807.0; // rounds to 2^63, the first value out of range
  if (!(ns < kLimit)) {
    return Duration::max();
  }
  return Duration(static_cast<Duration::rep>(ns));
}

RandomBits SystemRandom() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return (*engine)(); };
}
} // namespace

ExponentialBackoff::ExponentialBackoff(const ExponentialBackoffConfig &config, Clock &clock,
                                       RandomBits random)
    : config_(config), clock_(clock), random_(random ? std::move(random) : SystemRandom()),
      startTime_(clock.Now()) {
  using namespace std::chrono_literals;
  if (config_.InitPeriod == Duration::zero()) {
    config_.InitPeriod = 1s;
  }
  if (config_.MaxPeriod == Duration::zero()) {
    config_.MaxPeriod = 60s;
  }
  if (config_.PeriodMultiplier == 0) {
    config_.PeriodMultiplier = 1.5;
  }
  if (config_.Timeout == Duration::zero()) {
    config_.Timeout = 60s;
  }
}

Epoch ExponentialBackoff::Next() {
  auto elapsed = clock_.Now() - startTime_;
  Duration previous = currentDelay_;
  if (previous == Duration::zero()) {
    currentDelay_ = config_.InitPeriod;
  } else {
    currentDelay_ = FromNanos(static_cast<double>(previous.count()) * config_.PeriodMultiplier);
    if (currentDelay_ > config_.MaxPeriod) {
      currentDelay_ = config_.MaxPeriod;
    }
  }
  if (config_.Timeout < elapsed) {
    return Epoch{Duration::zero(), true};
  }
  if (config_.DisableRandom) {
    return Epoch{currentDelay_, false};
  }
  // The spread is centred on the previous delay, so the first two waits are both about InitPeriod.
  double c =
      static_cast<double>((previous == Duration::zero() ? config_.InitPeriod : previous).count());
  double r = static_cast<double>(random_() >> 11) * 0x1.0p-53;
  double low = c - 0.5 * c;
  double high = 0.5 * c + c;
  return Epoch{FromNanos(low + r * (high - low + 1)), false};
}

void ExponentialBackoff::Reset() {
  startTime_ = clock_.Now();
  currentDelay_ = Duration::zero();
}

} // namespace kiv::backoff
