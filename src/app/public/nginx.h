#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/config/configuration.h"
#include "app/host/open_directory.h"

namespace kiv::publicweb {

/// The installer's own copy of the public nginx files, named below its nginx directory
/// ("certs/wildcard_staging.crt").
class NginxFiles {
public:
  virtual ~NginxFiles() = default;
  /// Returns the names of the files directly in a carried directory, in name order; nothing when
  /// the directory is not carried.
  virtual std::optional<std::vector<std::string>> List(const std::string &directory) const = 0;
  /// Returns a carried file's content; nothing when it is not carried.
  virtual std::optional<std::string> Read(const std::string &path) const = 0;
};

/// Returns the nginx files carried in the program.
const NginxFiles &EmbeddedNginxFiles();

/// Copies the carried site file and TLS pair into `application.publicNginxPath` on a public
/// station installed by a public build, leaving every file that exists as it is. On a production
/// station "_staging" is dropped from the names and contents. Keys are readable by root and the
/// station's group only (the nginx container runs as the station's user and group).
bool DumpNginxConfig(const config::Configuration &cfg, bool publicBuild, const NginxFiles &files);

/// Runs the above for the loaded configuration, this build and the carried files.
bool DumpNginxConfig();

/// Like DumpNginxConfig, with the files going to `rel` below the open directory `into` instead of
/// `application.publicNginxPath`, never through a link.
bool DumpNginxConfigInto(const config::Configuration &cfg, bool publicBuild,
                         const NginxFiles &files, const host::OpenDirectory &into,
                         const std::string &rel);

/// Runs the above for the loaded configuration, this build and the carried files.
bool DumpNginxConfigInto(const host::OpenDirectory &into, const std::string &rel);

} // namespace kiv::publicweb
