#include "cmd/station_network.h"

#include "app/log/logger.h"

namespace kiv::cmd {

bool CheckStationNetwork(bool leavesIpv6SubnetToEngine,
                         const std::function<std::optional<bool>()> &givesIpv6Subnets) {
  if (!leavesIpv6SubnetToEngine) {
    return true;
  }
  std::optional<bool> gives = givesIpv6Subnets();
  if (!gives) {
    return false;
  }
  if (!*gives) {
    // Told here, before anything is changed, instead of by the engine when compose creates the
    // network after the old station was taken down. Changing the daemon's address pools would
    // change every network of the host, so the installer leaves that choice to the operator.
    log::Get().Error("the engine has no IPv6 address pool for the station network, which enables "
                     "IPv6 without a subnet: use --set networks.ipv6=false, or add an IPv6 pool "
                     "to default-address-pools in /etc/docker/daemon.json (docker 27.0 and newer "
                     "have one)");
    return false;
  }
  return true;
}

} // namespace kiv::cmd
