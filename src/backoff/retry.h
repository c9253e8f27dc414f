#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "backoff/context.h"
#include "backoff/error.h"
#include "backoff/exponential.h"
#include "backoff/timer.h"

namespace kiv::backoff {

/// One attempt of a retried operation: a result and an error (empty on success).
template <typename T> using OperationFunc = std::function<std::pair<T, Error>(const Context &)>;

/// Runs an operation until it succeeds, its policy gives up or the context ends.
template <typename T> class Retryer {
public:
  virtual ~Retryer() = default;
  /// Returns the last result with no error, a permanent error's inner error, or the final error.
  virtual std::pair<T, Error> Retry(const Context &ctx, const OperationFunc<T> &operation) = 0;
};

/// The retryer over one policy and one timer; serves one retry at a time.
template <typename T> class PolicyRetryer : public Retryer<T> {
public:
  PolicyRetryer(std::unique_ptr<BackoffPolicy> policy, std::unique_ptr<Timer> timer)
      : policy_(std::move(policy)), timer_(std::move(timer)) {}

  std::pair<T, Error> Retry(const Context &ctx, const OperationFunc<T> &operation) override {
    policy_->Reset();
    struct StopTimer {
      Timer &t;
      ~StopTimer() { t.Stop(); }
    } stopTimer{*timer_};
    for (;;) {
      auto [result, err] = operation(ctx);
      if (!err) {
        return {std::move(result), Error{}};
      }
      if (err.permanent) {
        return {std::move(result), Unwrap(std::move(err))};
      }
      Epoch epoch = policy_->Next();
      if (epoch.Stop) {
        if (Error ctxErr = ctx.Err()) {
          return {std::move(result), ctxErr};
        }
        return {std::move(result), std::move(err)};
      }
      timer_->Start(epoch.Next);
      if (!timer_->Wait(ctx)) {
        return {std::move(result), ctx.Err()};
      }
    }
  }

private:
  std::unique_ptr<BackoffPolicy> policy_;
  std::unique_ptr<Timer> timer_;
};

/// Returns a retryer with the exponential policy on the system clock and a real timer.
template <typename T>
std::unique_ptr<Retryer<T>> WithExponentialBackoff(const ExponentialBackoffConfig &config) {
  return std::make_unique<PolicyRetryer<T>>(
      std::make_unique<ExponentialBackoff>(config, SystemClock()),
      std::make_unique<DefaultTimer>());
}

} // namespace kiv::backoff
