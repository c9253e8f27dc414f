#pragma once

#include <string>
#include <vector>

#include "app/log/logger.h"

namespace kiv::cmd::testing {

/// The operator's console lines of the run, in order, as the detailed log records them: headers,
/// finished step lines, success, warning and error lines.
inline std::vector<std::string> ConsoleLines() {
  std::vector<std::string> out;
  for (const auto &line : log::Get().Captured()) {
    const std::string message = line.substr(line.find('\t') + 1);
    for (const char *mark : {"== ", "\u2713 ", "\u2718 ", "\u26a0\ufe0f "}) {
      if (message.rfind(mark, 0) == 0) {
        out.push_back(message);
      }
    }
  }
  return out;
}

} // namespace kiv::cmd::testing
