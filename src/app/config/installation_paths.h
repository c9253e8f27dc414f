#pragma once

#include <string>
#include <string_view>

#include "app/config/configuration.h"

namespace kiv::config {

/// Returns the installation directory joined with a relative path.
std::string InstallationFile(const Configuration &cfg, std::string_view rel);

/// Returns where a file of the host lands when the station is only rendered into `dir`: a path
/// below the installation directory keeps its place relative to it, any other absolute path is
/// placed below `dir` as it is below "/".
std::string RenderedPath(const Configuration &cfg, std::string_view dir, std::string_view hostPath);

} // namespace kiv::config
