#pragma once

#include <string>

namespace kiv::build {

/// The values fixed when the installer is built (CMake cache variables).
struct BuildSettings {
  std::string version;
  std::string commit;
  std::string date;
  std::string build;
  std::string apmApiGateway;
  std::string apmApiToken;
};

/// Returns the build-time settings of this binary.
const BuildSettings &Settings();

} // namespace kiv::build
