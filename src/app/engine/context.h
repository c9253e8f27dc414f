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

  /// Ends the context now; copies share the cancellation.
  void Cancel() const;
  /// Returns true once the context was cancelled or its deadline passed.
  bool Done() const;
  /// Returns the time left before the deadline, or nothing when there is none.
  std::optional<std::chrono::milliseconds> Remaining() const;

private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::optional<Clock::time_point> deadline;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace kiv::engine
