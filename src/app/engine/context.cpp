#include "app/engine/context.h"

namespace kiv::engine {

Context Context::Background() {
  return Context();
}

Context Context::WithTimeout(std::chrono::milliseconds timeout) {
  Context c;
  c.state_->deadline = Clock::now() + timeout;
  return c;
}

void Context::Cancel() const {
  state_->cancelled = true;
}

bool Context::Done() const {
  if (state_->cancelled) {
    return true;
  }
  return state_->deadline && Clock::now() >= *state_->deadline;
}

std::optional<std::chrono::milliseconds> Context::Remaining() const {
  if (state_->cancelled) {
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
