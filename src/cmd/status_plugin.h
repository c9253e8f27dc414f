#pragma once

#include <cstdint>
#include <string>

#include "app/engine/engine_interface.h"

namespace kiv::cmd {

/// The exit statuses of a monitoring plugin, as Nagios, Icinga, Checkmk and Sensu read them.
enum class PluginStatus : int { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

/// What `status --plugin` prints and exits with.
struct PluginVerdict {
  PluginStatus status = PluginStatus::Unknown;
  /// One line: "KIV STATION <STATE> - <what>", then the performance data after "|".
  std::string line;
};

/// The station judged as a monitoring plugin judges: critical when it is not installed, the
/// engine cannot be asked, or a container is missing, stopped or unhealthy; a warning while a
/// health check has not judged yet; otherwise OK.
PluginVerdict StatusPluginVerdict(bool installed, const engine::StationReport &report,
                                  int64_t expected);

/// The verdict of a run that could not judge the station (its saved installation unreadable, a
/// usage error): unknown, with the reason.
PluginVerdict UnknownPluginVerdict(const std::string &why);

} // namespace kiv::cmd
