#include <gtest/gtest.h>

#include "app/config/secrets.h"

namespace kiv::config {
namespace {

TEST(SecretsTest, KnownSecretsInFreeText) {
  Configuration cfg;
  cfg.station.token = "t1-t2-t3-t4";
  cfg.network.proxy.password = "p@ss";
  cfg.kiv.registryPassword = "";
  EXPECT_EQ(RedactKnownSecrets(cfg, "token t1-t2-t3-t4 via http://u:p%40ss@h and p@ss"),
            "token ***** via http://u:*****@h and *****");
  EXPECT_EQ(RedactKnownSecrets(cfg, "nothing secret"), "nothing secret");
}

} // namespace
} // namespace kiv::config
