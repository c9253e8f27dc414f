#pragma once

#include <ostream>

namespace kiv::cmd {

// The flows the commands run. Each reports its outcome through the logger's error flag.

/// Installs or updates the station.
void runInstall();
/// Removes the station.
void runUninstall();
/// Starts the installed station's containers.
void runStart();
/// Stops the installed station's containers.
void runStop();
/// Checks the host's fitness for a station.
void runSanity();
/// Writes the list of configurable value paths.
void runList(std::ostream &out);

} // namespace kiv::cmd
