#pragma once

#include <functional>
#include <optional>

namespace kiv::cmd {

/// Returns whether the engine can create the station's network as the compose file defines it;
/// otherwise logs what the engine lacks and the ways past it. The engine is asked (`gives`:
/// whether it can choose an IPv6 subnet, nothing when that could not be told and was logged) only
/// when the network leaves it an IPv6 subnet to choose.
bool CheckStationNetwork(bool leavesIpv6SubnetToEngine,
                         const std::function<std::optional<bool>()> &givesIpv6Subnets);

} // namespace kiv::cmd
