#include "app/config/timeout.h"

#include <string>

#include "app/log/logger.h"
#include "app/text/duration.h"

namespace kiv::config {
namespace {

std::chrono::nanoseconds Timeout(const std::string &text, const char *message) {
  std::chrono::nanoseconds d{0};
  std::string why;
  if (!text::ParseDuration(text, &d, &why) || d.count() <= 0) {
    log::Get().Error(message, text);
    return std::chrono::nanoseconds{0};
  }
  return d;
}

} // namespace

std::chrono::nanoseconds GetTimeout(const Kiv &kiv) {
  return Timeout(kiv.requestTimeout, "KIV API request timeout is invalid: %s");
}

std::chrono::nanoseconds GetTimeout(const Synthetics &synthetics) {
  return Timeout(synthetics.requestTimeout, "Synthetics API request timeout is invalid: %s");
}

} // namespace kiv::config
