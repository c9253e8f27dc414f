#pragma once

#include <vector>

#include "backoff/clock.h"
#include "backoff/timer.h"

namespace kiv::testing {

/// A clock that only moves when told to.
class FakeClock : public kiv::backoff::Clock {
public:
  kiv::backoff::TimePoint Now() override { return now_; }
  /// Moves the time forward.
  void Advance(kiv::backoff::Duration d) { now_ += d; }

private:
  kiv::backoff::TimePoint now_{std::chrono::hours(1000)};
};

/// A timer that fires by moving its fake clock, or ends at the context's deadline when that
/// comes first; it records every delay it was started with.
class FakeTimer : public kiv::backoff::Timer {
public:
  explicit FakeTimer(FakeClock &clock, std::vector<kiv::backoff::Duration> *started = nullptr)
      : clock_(clock), started_(started) {}
  void Start(kiv::backoff::Duration delay) override {
    delay_ = delay;
    if (started_ != nullptr) {
      started_->push_back(delay);
    }
  }
  void Stop() override {}
  bool Wait(const kiv::backoff::Context &ctx) override {
    if (ctx.Done()) {
      return false;
    }
    auto left = ctx.Remaining();
    if (left && *left < delay_) {
      clock_.Advance(*left);
      return false;
    }
    clock_.Advance(delay_);
    return true;
  }

private:
  FakeClock &clock_;
  std::vector<kiv::backoff::Duration> *started_;
  kiv::backoff::Duration delay_{0};
};

} // namespace kiv::testing
