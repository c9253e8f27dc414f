/*
 * Turns names inside the installation directory into host paths, and maps host paths to their
 * places below a render directory by comparing cleaned paths.
 */
#include "app/config/installation_paths.h"

#include "app/host/paths.h"

namespace kiv::config {

std::string InstallationFile(const Configuration &cfg, std::string_view rel) {
  return host::JoinPath(cfg.application.installationPath, rel);
}

std::string RenderedPath(const Configuration &cfg, std::string_view dir,
                         std::string_view hostPath) {
  const std::string root = host::CleanPath(cfg.application.installationPath);
  const std::string path = host::CleanPath(hostPath);
  if (path == root) {
    return host::CleanPath(dir);
  }
  // "/opt/kiv-nginx" is not below "/opt/kiv": only a whole path component counts.
  const std::string prefix = root == "/" ? root : root + "/";
  if (path.starts_with(prefix)) {
    // With root "/opt/kiv", the path "/opt/kiv/conf/a" loses the prefix "/opt/kiv/", and "conf/a"
    // is joined to `dir`.
    return host::JoinPath(dir, path.substr(prefix.size()));
  }
  return host::JoinPath(dir, path);
}

} // namespace kiv::config
