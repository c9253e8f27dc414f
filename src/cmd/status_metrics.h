#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/config/configuration.h"
#include "app/engine/engine_interface.h"
#include "cmd/last_run.h"

namespace kiv::cmd {

/// What the metrics need beyond the station's report.
struct StatusMetricsInput {
  int64_t expected = 0;             // containers the compose file asks for; 0 when unknown
  std::optional<LastRun> lastRun;   // how the last install or update ended, when recorded
  std::optional<int64_t> savedTime; // when the saved installation was written (seconds since
                                    // the epoch), the last run's time when none is recorded
  std::string installerVersion;
  std::string installerCommit;
};

/// The station's state in the Prometheus text format, for the node exporter's textfile
/// collector: no secret, token or URL with user information (every label value is masked).
std::string StatusMetrics(const config::Configuration &cfg, const engine::StationReport &report,
                          const StatusMetricsInput &input);

/// Seconds since the epoch of a detailed log's time stamp ("2026-12-18T01:02:03.456+0100");
/// nothing when it is not one.
std::optional<double> LogTimestampSeconds(const std::string &stamp);

} // namespace kiv::cmd
