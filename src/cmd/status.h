#pragma once

#include <ostream>
#include <string>

#include "app/config/configuration.h"
#include "app/engine/engine_interface.h"

namespace kiv::cmd {

/// Whether every station container runs, and is healthy where it has a health check; a station
/// without any container is not.
bool StationHealthy(const engine::StationReport &report);

/// The status as one JSON document: the saved installation (credentials masked), the engine
/// and every station container.
std::string StatusJson(const config::Configuration &cfg, const engine::StationReport &report);

/// The status as the operator's lines.
void PrintStatus(std::ostream &out, const config::Configuration &cfg,
                 const engine::StationReport &report);

/// Writes the status of the given report and flags the run as failed unless the station is
/// installed and healthy, so that monitoring can use the exit status.
void runStatusWith(std::ostream &out, const config::Configuration &cfg,
                   const engine::StationReport &report);

} // namespace kiv::cmd
