#pragma once

#include <string>

#include "app/config/configuration.h"
#include "app/config/record_fields.h"

namespace kiv::config {

/// The record of how the last install or update ended, beside the saved installation.
inline constexpr const char *kLastRunFileName = "last-run.json";

/// Returns the path of the saved installation file.
std::string SavedConfigPath(const Configuration &cfg);

/// Returns the path of the agents scaling file.
std::string AgentsConfigPath(const Configuration &cfg);

/// Reads the saved installation file, when there is one, into the record.
bool loadSavedConfig(Configuration &cfg);

/// Reads the synthetics location id from the identity directory, when the file is there.
bool loadLocationId(Configuration &cfg);

/// Returns the station id (the token's first three dash-separated parts); empty on failure.
std::string tokenToStationId(const std::string &token);

/// Checks that the token belongs to the installed station, deriving the id when none is known.
bool CheckStationId(Configuration &cfg);

/// Merges the saved `--set` values with this run's into `Values`; a bare path drops a saved value.
bool mergeValuesAndInstallationValues(Configuration &cfg);

/// Drops the image name, tag and registry values (kept values keep their order).
void filterOutImagesFromValues(Installation &installation);

/// Reads a public station's agents file into `station.agents`, or scales by the CPU count.
bool LoadSavedAgentsConfig(Configuration &cfg);

/// Sets jmeter5 to 70% of the CPUs (rounded) when that gives at least 2.
void autoScaleAgents(Configuration &cfg, StationInstallationAgents &agents);

/// Writes a public station's agents file.
bool saveAgentsConfig(const Configuration &cfg);

/// Sets the location name in memory.
void SaveLocationName(Configuration &cfg, const std::string &name);

/// Writes the saved installation file (and the agents file of a public station).
bool Save(const Configuration &cfg, bool installed);

/// Removes the saved state on uninstall; with `Purge` also assets, logs and the agents file.
bool Delete(const Configuration &cfg);

/// Removes the identity directory.
bool DeleteSynthetics(const Configuration &cfg);

} // namespace kiv::config
