#pragma once

#include <string>
#include <utility>

namespace kiv::build {

/// The installer's build information, saved with an installation and reported upstream.
struct Info {
  std::string Version;
  std::string GitCommit;
  std::string Date;
  bool PublicBuild = false;
};

/// Returns the build information of this binary.
Info GetInfo();

/// Returns the build-time statistics gateway URL and token for public stations.
std::pair<std::string, std::string> GetApmApiPopstatsConfig();

} // namespace kiv::build
