#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/config/configuration.h"
#include "app/engine/engine_interface.h"
#include "cmd/last_run.h"

namespace kiv::cmd {

/// How many containers the station's compose file asks for: one per service unless its
/// deploy.replicas says otherwise; nothing when the file cannot be read as a compose file.
std::optional<int64_t> ExpectedContainers(std::string_view composeFile);

/// Whether the engine lists the container as running.
bool ContainerRunning(const engine::ContainerReport &c);

/// Whether one station container runs, and is healthy where it has a health check.
bool ContainerHealthy(const engine::ContainerReport &c);

/// Whether every station container runs, and is healthy where it has a health check, and there
/// are at least `expected` of them; a station without any container is not.
bool StationHealthy(const engine::StationReport &report, int64_t expected = 0);

/// The station containers the engine lists, counted: those that run, those that run and are
/// healthy where they have a health check, and those whose health check has not judged yet.
struct ContainerCounts {
  int64_t running = 0;
  int64_t healthy = 0;
  int64_t starting = 0;
};
ContainerCounts CountContainers(const engine::StationReport &report);

/// How many station containers do not run as the compose file asks: missing ones (below
/// `expected`), ones not running, and ones whose health check failed; a check still starting
/// counts as running.
int64_t ContainersNotAsAsked(const engine::StationReport &report, int64_t expected);

/// The status as one JSON document: the saved installation (credentials masked), the engine,
/// the number of containers the compose file asks for (when known, above 0), every station
/// container and, when known, how the last install or update ended.
std::string StatusJson(const config::Configuration &cfg, const engine::StationReport &report,
                       int64_t expected = 0, const std::optional<LastRun> &lastRun = {});

/// The status document of a host whose saved installation cannot be read: not installed, not
/// readable, and why.
std::string UnreadableStatusJson(const std::string &why);

/// The status as the operator's lines.
void PrintStatus(std::ostream &out, const config::Configuration &cfg,
                 const engine::StationReport &report, int64_t expected = 0,
                 const std::optional<LastRun> &lastRun = {});

/// Writes the status of the given report and flags the run as failed unless the station is
/// installed and healthy, so that monitoring can use the exit status.
void runStatusWith(std::ostream &out, const config::Configuration &cfg,
                   const engine::StationReport &report, int64_t expected = 0,
                   const std::optional<LastRun> &lastRun = {});

} // namespace kiv::cmd
