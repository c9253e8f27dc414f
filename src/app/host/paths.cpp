/*
 * Works on path text alone and never asks the file system, so links are not resolved. Joining and
 * splitting both go through CleanPath, which keeps a stack of names and lets ".." pop one.
 */
#include "app/host/paths.h"

#include <vector>

namespace kiv::host {

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes size() so that the last name is handled by the same steps; a trailing slash
  // merely yields an empty part, which is skipped.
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
      // At the root ".." is dropped, while a relative path keeps those it cannot resolve:
      // "../a/../../b" becomes "../../b".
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

std::vector<std::string> PathNames(std::string_view path) {
  std::vector<std::string> names;
  const std::string clean = CleanPath("/" + std::string(path));
  // Starts past the leading slash, so a cleaned "/" yields no names.
  for (size_t start = 1; start < clean.size();) {
    size_t end = clean.find('/', start);
    names.push_back(
        clean.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? clean.size() : end + 1;
  }
  return names;
}

} // namespace kiv::host
