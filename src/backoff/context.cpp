/*
 * Implements contexts that end by cancellation or by a deadline. The cancel flag sits in state
 * shared by copies, guarded by its mutex, while the deadline is read from the supplied clock,
 * which must outlive the context.
 */
#include "backoff/context.h"

namespace kiv::backoff {

Context::Context(Clock &clock) : clock_(&clock), state_(std::make_shared<State>()) {}

Context Context::WithTimeout(Clock &clock, Duration timeout) {
  Context c(clock);
  TimePoint now = clock.Now();
  // A timeout past the clock's range means no practical deadline, not an overflowed one.
  c.deadline_ = timeout >= TimePoint::max() - now ? TimePoint::max() : now + timeout;
  return c;
}

void Context::Cancel() const {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  state_->changed.notify_all();
}

// Cancellation is checked first, so it is the error reported even after the deadline has passed.
Error Context::Err() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) {
      return Error{ErrorKind::Canceled, "context canceled", false};
    }
  }
  if (deadline_ && clock_->Now() >= *deadline_) {
    return Error{ErrorKind::DeadlineExceeded, "context deadline exceeded", false};
  }
  return {};
}

std::optional<Duration> Context::Remaining() const {
  if (!deadline_) {
    return std::nullopt;
  }
  auto left = *deadline_ - clock_->Now();
  return left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
}

bool Context::WaitCancelledUntil(std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(state_->mutex);
  // The predicate covers spurious wakeups and a cancel that came before the wait. The context's
  // own deadline is not considered here.
  return state_->changed.wait_until(lock, until, [&] { return state_->cancelled; });
}

} // namespace kiv::backoff
