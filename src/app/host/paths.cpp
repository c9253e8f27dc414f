#include "app/config/paths.h"

#include <vector>

namespace kiv::config {

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out += '/';
    }
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view base, std::string_view rel) {
  if (base.empty() && rel.empty()) {
    return "";
  }
  std::string joined(base);
  if (!joined.empty() && !rel.empty()) {
    joined += '/';
  }
  joined += rel;
  return CleanPath(joined);
}

std::string JoinPath(std::string_view base, std::string_view mid, std::string_view rel) {
  return JoinPath(JoinPath(base, mid), rel);
}

std::string InstallationFile(const Configuration &cfg, std::string_view rel) {
  return JoinPath(cfg.application.installationPath, rel);
}

std::string RenderedPath(const Configuration &cfg, std::string_view dir,
                         std::string_view hostPath) {
  const std::string root = CleanPath(cfg.application.installationPath);
  const std::string path = CleanPath(hostPath);
  if (path == root) {
    return CleanPath(dir);
  }
  // "/opt/kiv-nginx" is not below "/opt/kiv": only a whole path component counts.
  const std::string prefix = root == "/" ? root : root + "/";
  if (path.starts_with(prefix)) {
    return JoinPath(dir, path.substr(prefix.size()));
  }
  return JoinPath(dir, path);
}

} // namespace kiv::config
