#include "app/sanity/mounts.h"

#include <sstream>
#include <vector>

namespace kiv::sanity {
namespace {

// The table writes blanks, tabs, newlines and backslashes of a mount point as octal escapes.
std::string Unescape(const std::string &field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Whether the mount point is the path or one of its parents, compared by whole names.
bool Holds(const std::string &mountPoint, const std::string &path) {
  if (mountPoint == "/") {
    return true;
  }
  return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

} // namespace

std::optional<Mount> MountHolding(const std::string &mountInfo, const std::string &path) {
  std::optional<Mount> best;
  std::istringstream lines(mountInfo);
  std::string line;
  while (std::getline(lines, line)) {
    // id, parent, device, root, mount point, options, then optional tags up to a lone "-".
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f && f != "-";) {
      fields.push_back(f);
    }
    if (fields.size() < 6) {
      continue;
    }
    Mount mount{Unescape(fields[4]), false};
    if (!Holds(mount.mountPoint, path)) {
      continue;
    }
    for (size_t i = 6; i < fields.size(); ++i) {
      mount.propagates =
          mount.propagates || fields[i].starts_with("shared:") || fields[i].starts_with("master:");
    }
    if (!best || mount.mountPoint.size() >= best->mountPoint.size()) {
      best = std::move(mount);
    }
  }
  return best;
}

} // namespace kiv::sanity
