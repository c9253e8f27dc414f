#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace kiv::engine {

/// A cancellation token with an optional deadline, handed to every engine operation.
class Context {
public:
  using Clock = std::chrono::steady_clock;

  /// Returns a context that is never cancelled and has no deadline.
  static Context Background();
  /// Returns a context that ends after the given time.
  static Context WithTimeout(std::chrono::milliseconds timeout);
  /// Returns a context without deadline that ends when the run is interrupted by a signal.
  static Context UntilInterrupted();
  /// Returns a context that ends after the given time or when the run is interrupted.
  static Context WithTimeoutOrInterrupt(std::chrono::milliseconds timeout);

  /// Ends the context now; copies share the cancellation.
  void Cancel() const;
  /// Returns true once the context was cancelled or its deadline passed.
  bool Done() const;
  /// Returns true when the context ends with an interrupt of the run and one has come.
  bool Interrupted() const;
  /// Returns true when an interrupt of the run ends this context.
  bool EndsOnInterrupt() const { return state_->endsOnInterrupt; }
  /// Returns why the context ended: "interrupted" or "context deadline exceeded".
  const char *Reason() const;
  /// Returns the time left before the deadline, or nothing when there is none.
  std::optional<std::chrono::milliseconds> Remaining() const;

private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
    bool endsOnInterrupt = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace kiv::engine
