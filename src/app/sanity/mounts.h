#pragma once

#include <optional>
#include <string>

namespace kiv::sanity {

/// One mount of a mount table (/proc/self/mountinfo).
struct Mount {
  std::string mountPoint;
  /// Whether mounts made under it reach other namespaces or come from them (a shared or a slave
  /// mount); the engine needs that for bind mounts with slave propagation.
  bool propagates = false;
};

/// Returns the mount that holds the absolute path in a mountinfo text: the one whose mount point
/// is the path or its nearest parent, the last listed where several share a point (it covers the
/// others). Nothing when no line is such a mount.
std::optional<Mount> MountHolding(const std::string &mountInfo, const std::string &path);

} // namespace kiv::sanity
