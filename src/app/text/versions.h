#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::text {

/// A dotted version with optional pre-release and build parts.
struct Version {
  std::vector<int64_t> segments;
  std::string prerelease;
  std::string metadata;
};

/// Parses "v1.2.3-rc.1+build"; false with the reason when the text is not a version.
bool ParseVersion(std::string_view text, Version *version, std::string *reason);

/// Returns <0, 0 or >0 as a is lower than, equal to or higher than b.
int CompareVersion(const Version &a, const Version &b);

/// Returns true when the local version is at least the expected one, or nothing is expected.
bool CompareVersions(const std::string &expected, const std::string &local,
                     const std::string &name);

} // namespace kiv::text
