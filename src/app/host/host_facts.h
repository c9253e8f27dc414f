#pragma once

#include <cstdint>
#include <string>

namespace kiv::host {

/// Returns the kernel name in lower case (e.g. "linux") from "uname -sr"; empty (and an error
/// line) on failure.
std::string KernelName();

/// Returns the OS name and version from an os-release file, or "N/A".
std::string OsVersion(const std::string &osReleasePath = "/etc/os-release");

/// Returns the number of CPUs this process may use, as at process start.
int64_t CpusAtStart();

/// Returns the host name; empty (and an error line) on failure.
std::string HostName();

/// Returns the name of the user the process runs as; empty (and an error line) on failure.
std::string UserName();

} // namespace kiv::host
