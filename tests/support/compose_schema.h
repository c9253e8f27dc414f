#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kiv::testing {

/// Checks compose files against the compose file format's schema, read by Python's YAML loader
/// (podman-compose's); with `ipv6`, every network's enable_ipv6 must read back as that boolean.
/// Returns the problems found, one a line; empty when there is none.
std::string ComposeSchemaProblems(const std::vector<std::string> &files,
                                  std::optional<bool> ipv6 = std::nullopt);

} // namespace kiv::testing
