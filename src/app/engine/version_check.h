#pragma once

#include <functional>
#include <string>

namespace kiv::engine {

/// Compares a local version against a minimum (expected, local, display name); logs its own
/// verdict.
using VersionComparer = std::function<bool(const std::string &expected, const std::string &local,
                                           const std::string &name)>;

} // namespace kiv::engine
