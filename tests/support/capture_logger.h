#pragma once

#include <string>
#include <vector>

#include "app/log/logger.h"

namespace kiv::testing {

/// Installs a fresh process-wide logger that writes no file and keeps every line in memory.
kiv::log::Logger &InstallCapturingLogger();

/// Returns true when a captured line has this level ("ERROR", "WARN", ...) and exactly this
/// message.
bool Logged(const std::string &level, const std::string &message);

/// Returns every captured line joined by new lines, for failure messages.
std::string CapturedText();

} // namespace kiv::testing
