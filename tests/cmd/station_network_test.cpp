/*
 * Calls CheckStationNetwork with a stub in place of the engine and compares the result, whether
 * the stub was asked, and whether the advice was logged. The engine matters only when the choice
 * of a subnet is left to it.
 */
#include "cmd/station_network.h"

#include <gtest/gtest.h>

#include "support/capture_logger.h"

namespace kiv::cmd {
namespace {

TEST(StationNetworkTest, EngineAskedOnlyWhenItMustChooseAnIpv6Subnet) {
  const std::string lacks =
      "the engine has no IPv6 address pool for the station network, which enables IPv6 without a "
      "subnet: use --set networks.ipv6=false, or add an IPv6 pool to default-address-pools in "
      "/etc/docker/daemon.json (docker 27.0 and newer have one)";
  struct Case {
    const char *what;
    bool leaves;
    // An empty value means that the engine could not tell. It refuses the run just as false does,
    // but the advice about address pools is logged for false alone.
    std::optional<bool> gives;
    bool ok;
    bool asked;
    bool told;
  };
  const Case cases[] = {
      {"network names its subnets", false, false, true, false, false},
      {"engine chooses one", true, true, true, true, false},
      {"engine cannot", true, false, false, true, true},
      // The engine has logged why it could not tell; no guess is added.
      {"engine cannot tell", true, std::nullopt, false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kiv::testing::InstallCapturingLogger();
    bool asked = false;
    EXPECT_EQ(CheckStationNetwork(c.leaves,
                                  [&] {
                                    asked = true;
                                    return c.gives;
                                  }),
              c.ok);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(kiv::testing::Logged("ERROR", lacks), c.told) << kiv::testing::CapturedText();
  }
}

} // namespace
} // namespace kiv::cmd
