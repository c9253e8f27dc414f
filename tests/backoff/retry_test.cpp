#include <gtest/gtest.h>

#include <vector>

#include "backoff/retry.h"
#include "support/fake_clock.h"

namespace kiv::backoff {
namespace {

using namespace std::chrono_literals;
using kiv::testing::FakeClock;
using kiv::testing::FakeTimer;

TEST(ExponentialBackoffTest, DefaultsApplyToZeroSettings) {
  FakeClock clock;
  ExponentialBackoff policy({}, clock);
  EXPECT_EQ(policy.Config().InitPeriod, 1s);
  EXPECT_EQ(policy.Config().MaxPeriod, 60s);
  EXPECT_EQ(policy.Config().PeriodMultiplier, 1.5);
  EXPECT_EQ(policy.Config().Timeout, 60s);
}

TEST(ExponentialBackoffTest, DelaysWithoutSpread) {
  struct Case {
    const char *name;
    ExponentialBackoffConfig config;
    std::vector<Duration> want;
  };
  const Case cases[] = {
      {"doubling up to the ceiling", {1s, 10s, 2, 1h, true}, {1s, 2s, 4s, 8s, 10s, 10s, 10s}},
      {"zero multiplier grows by one and a half",
       {1s, 60s, 0, 1h, true},
       {1s, 1500ms, 2250ms, 3375ms}},
      {"growth past the range of a duration holds at the ceiling",
       {1s, Duration::max(), 1e300, 1h, true},
       {1s, Duration::max(), Duration::max()}},
  };
  for (const auto &c : cases) {
    FakeClock clock;
    ExponentialBackoff policy(c.config, clock);
    for (size_t i = 0; i < c.want.size(); ++i) {
      Epoch e = policy.Next();
      EXPECT_FALSE(e.Stop) << c.name << " #" << i;
      EXPECT_EQ(e.Next, c.want[i]) << c.name << " #" << i;
    }
  }
}

TEST(ExponentialBackoffTest, SpreadIsCentredOnThePreviousDelay) {
  FakeClock clock;
  for (uint64_t bits : {uint64_t{0}, ~uint64_t{0}}) {
    ExponentialBackoff policy({1s, 10s, 2, 1h, false}, clock, [bits] { return bits; });
    std::vector<Duration> got;
    for (int i = 0; i < 6; ++i) {
      got.push_back(policy.Next().Next);
    }
    // Centres: 1, 1, 2, 4, 8, 10 seconds; the lowest draw is half, the highest just under 1.5x.
    const Duration centres[] = {1s, 1s, 2s, 4s, 8s, 10s};
    for (size_t i = 0; i < got.size(); ++i) {
      if (bits == 0) {
        EXPECT_EQ(got[i], centres[i] / 2) << i;
      } else {
        EXPECT_GT(got[i], centres[i] * 3 / 2 - 1ms) << i;
        EXPECT_LE(got[i], centres[i] * 3 / 2 + 1ns) << i;
      }
    }
  }
}

TEST(ExponentialBackoffTest, SpreadAroundTheLargestDelayStaysPositive) {
  FakeClock clock;
  ExponentialBackoff policy({Duration::max() / 2, Duration::max(), 4, 1h, false}, clock,
                            [] { return ~uint64_t{0}; });
  for (int i = 0; i < 4; ++i) {
    EXPECT_GT(policy.Next().Next, Duration::max() / 8) << i;
  }
}

TEST(ExponentialBackoffTest, StopsOnceTheTimeoutHasPassedAndResetRestarts) {
  FakeClock clock;
  ExponentialBackoff policy({1s, 10s, 2, 5s, true}, clock);
  EXPECT_FALSE(policy.Next().Stop);
  clock.Advance(5s);
  EXPECT_FALSE(policy.Next().Stop) << "the limit itself is still inside";
  clock.Advance(1ns);
  EXPECT_TRUE(policy.Next().Stop);
  policy.Reset();
  Epoch e = policy.Next();
  EXPECT_FALSE(e.Stop);
  EXPECT_EQ(e.Next, 1s);
}

struct RetryFixture {
  FakeClock clock;
  std::vector<Duration> waits;
  int calls = 0;
  PolicyRetryer<int> retryer;
  explicit RetryFixture(ExponentialBackoffConfig config)
      : retryer(std::make_unique<ExponentialBackoff>(config, clock),
                std::make_unique<FakeTimer>(clock, &waits)) {}
};

TEST(RetryTest, Outcomes) {
  struct Case {
    const char *name;
    int failuresBeforeSuccess; // -1: never succeeds
    bool permanent;
    Duration attemptTakes;
    Duration timeout;
    int wantCalls;
    ErrorKind wantKind;
    size_t wantWaits;
  };
  const Case cases[] = {
      {"success at once makes no timer", 0, false, 0s, 60s, 1, ErrorKind::None, 0},
      {"success after two failures", 2, false, 0s, 60s, 3, ErrorKind::None, 2},
      {"permanent error stops at once", -1, true, 0s, 60s, 1, ErrorKind::Failure, 0},
      {"timeout shorter than the first attempt", -1, false, 2s, 1s, 1, ErrorKind::Failure, 0},
      // waits of 1, 2, 4 and 8 seconds bring the fifth attempt to 15s, past the 14s limit
      {"policy gives up with the last error", -1, false, 0s, 14s, 5, ErrorKind::Failure, 4},
  };
  for (const auto &c : cases) {
    RetryFixture f({1s, 10s, 2, c.timeout, true});
    Context ctx(f.clock);
    auto [result, err] = f.retryer.Retry(ctx, [&](const Context &) -> std::pair<int, Error> {
      ++f.calls;
      f.clock.Advance(c.attemptTakes);
      if (c.failuresBeforeSuccess >= 0 && f.calls > c.failuresBeforeSuccess) {
        return {42, {}};
      }
      Error e = Failure("attempt " + std::to_string(f.calls) + " failed");
      return {f.calls, c.permanent ? Permanent(e) : e};
    });
    EXPECT_EQ(f.calls, c.wantCalls) << c.name;
    EXPECT_EQ(err.kind, c.wantKind) << c.name;
    EXPECT_FALSE(err.permanent) << c.name << ": the inner error comes back";
    EXPECT_EQ(f.waits.size(), c.wantWaits) << c.name;
    if (!err) {
      EXPECT_EQ(result, 42) << c.name;
    } else {
      EXPECT_EQ(result, c.wantCalls) << c.name << ": the last result comes with the error";
      EXPECT_EQ(err.text, "attempt " + std::to_string(c.wantCalls) + " failed") << c.name;
    }
  }
}

TEST(RetryTest, ContextEndsTheRetry) {
  {
    RetryFixture f({1s, 10s, 2, 60s, true});
    Context ctx(f.clock);
    ctx.Cancel();
    auto [result, err] = f.retryer.Retry(ctx, [&](const Context &) -> std::pair<int, Error> {
      ++f.calls;
      return {0, Failure("refused")};
    });
    EXPECT_EQ(f.calls, 1);
    EXPECT_EQ(err.kind, ErrorKind::Canceled);
  }
  {
    // Waits 1, 2, 4 fit in 10s; the fourth wait (8s) is cut by the deadline at 10s.
    RetryFixture f({1s, 10s, 2, 60s, true});
    auto start = f.clock.Now();
    Context ctx = Context::WithTimeout(f.clock, 10s);
    auto [result, err] = f.retryer.Retry(ctx, [&](const Context &) -> std::pair<int, Error> {
      ++f.calls;
      return {0, Failure("refused")};
    });
    EXPECT_EQ(f.calls, 4);
    EXPECT_TRUE(err.IsDeadline());
    EXPECT_EQ(err.text, "context deadline exceeded");
    EXPECT_EQ(f.clock.Now() - start, 10s);
  }
}

TEST(DefaultTimerTest, ReturnsAtOnceWhenTheContextHasEnded) {
  DefaultTimer timer;
  Context ctx(SystemClock());
  ctx.Cancel();
  timer.Start(1h);
  EXPECT_FALSE(timer.Wait(ctx));
  timer.Start(0s);
  Context live(SystemClock());
  EXPECT_TRUE(timer.Wait(live));
}

TEST(DefaultTimerTest, DurationsPastTheClockRangeDoNotWrapAround) {
  Context endless = Context::WithTimeout(SystemClock(), Duration::max());
  EXPECT_FALSE(endless.Done()) << "a deadline past the clock's range lies in the future";
  DefaultTimer timer;
  timer.Start(Duration::max());
  Context shortLived = Context::WithTimeout(SystemClock(), 1ms);
  EXPECT_FALSE(timer.Wait(shortLived)) << "the context ends long before the timer";
}

} // namespace
} // namespace kiv::backoff
