#include "support/capture_logger.h"

namespace kiv::testing {

kiv::log::Logger &InstallCapturingLogger() {
  kiv::log::LoggerOptions options;
  options.capture = true;
  std::string reason;
  kiv::log::Install(kiv::log::Logger::Create(options, &reason));
  return kiv::log::Get();
}

bool Logged(const std::string &level, const std::string &message) {
  for (const auto &line : kiv::log::Get().Captured()) {
    if (line == level + "\t" + message) {
      return true;
    }
  }
  return false;
}

std::string CapturedText() {
  std::string out;
  for (const auto &line : kiv::log::Get().Captured()) {
    out += line + "\n";
  }
  return out;
}

} // namespace kiv::testing
