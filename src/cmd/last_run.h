#pragma once

#include <optional>
#include <string>

#include "app/config/configuration.h"

namespace kiv::cmd {

/// How the last install or update of the station ended, kept beside the saved installation so
/// that `status` can tell a monitoring job whether the station runs what was asked of it.
struct LastRun {
  std::string time;    // local ISO 8601, as in the detailed log
  std::string command; // "install" or "update"
  bool success = false;
  bool rolledBack = false; // the previous station was put back
  std::string conclusion;  // the run's last line (masked)
};

/// Where the record lives: "last-run.json" in the installation directory.
std::string LastRunPath(const config::Configuration &cfg);
/// The record as the JSON document the file holds.
std::string LastRunJson(const LastRun &run);
/// Reads the record; nothing when there is none or it cannot be read (not an error: older
/// installations have none).
std::optional<LastRun> ReadLastRun(const config::Configuration &cfg);
/// Writes the record atomically; false (logged) when it cannot.
bool WriteLastRun(const config::Configuration &cfg, const LastRun &run);

} // namespace kiv::cmd
