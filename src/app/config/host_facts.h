#pragma once

// The host facts the configuration records, each looked up once and kept in it.

#include <cstdint>
#include <string>

#include "app/config/configuration.h"

namespace kiv::config {

/// Returns the kernel name in lower case (e.g. "linux") from "uname -sr"; empty on failure.
std::string GetArchitecture(Configuration &cfg);

/// Returns the OS name and version from an os-release file, or "N/A".
std::string GetOsVersion(Configuration &cfg, const std::string &osReleasePath = "/etc/os-release");

/// Returns the number of CPUs this process may use (as at process start).
int64_t GetNumCpu(Configuration &cfg);

/// Returns the host name; empty on failure.
std::string GetOsHostName(Configuration &cfg);

/// Returns true when the process runs as the user named "root".
bool IsRoot(Configuration &cfg);

} // namespace kiv::config
