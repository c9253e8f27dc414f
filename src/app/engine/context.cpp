#include "app/engine/context.h"

#include "app/interrupt/interrupt.h"

namespace kiv::engine {

Context Context::Background() {
  return Context();
}

Context Context::WithTimeout(std::chrono::milliseconds timeout) {
  Context c;
  c.state_->deadline = Clock::now() + timeout;
  return c;
}

Context Context::UntilInterrupted() {
  Context c;
  c.state_->endsOnInterrupt = true;
  return c;
}

Context Context::WithTimeoutOrInterrupt(std::chrono::milliseconds timeout) {
  Context c = WithTimeout(timeout);
  c.state_->endsOnInterrupt = true;
  return c;
}

bool Context::Interrupted() const {
  return state_->endsOnInterrupt && interrupt::Received() != 0;
}

const char *Context::Reason() const {
  return Interrupted() ? "interrupted" : "context deadline exceeded";
}

void Context::Cancel() const {
  state_->cancelled = true;
}

bool Context::Done() const {
  if (state_->cancelled || Interrupted()) {
    return true;
  }
  return state_->deadline && Clock::now() >= *state_->deadline;
}

std::optional<std::chrono::milliseconds> Context::Remaining() const {
  if (state_->cancelled || Interrupted()) {
    return std::chrono::milliseconds(0);
  }
  if (!state_->deadline) {
    return std::nullopt;
  }
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*state_->deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

} // namespace kiv::engine
