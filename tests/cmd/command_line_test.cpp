#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/command_line.h"

namespace kiv::cmd {
namespace {

TEST(RedactedCommandLineTest, MasksEveryCredentialForm) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"install", "--engine", "docker"}, "install --engine docker"},
      {{"install", "--token", "a-b-c-SECRET"}, "install --token a-b-c-*****"},
      {{"install", "-t", "a-b-c-SECRET"}, "install -t a-b-c-*****"},
      {{"install", "--token=a-b-c-SECRET"}, "install --token=a-b-c-*****"},
      {{"install", "-ta-b-c-SECRET"}, "install -ta-b-c-*****"},
      {{"install", "--token", "SECRET"}, "install --token *****"},
      {{"install", "--proxy-password", "SECRET"}, "install --proxy-password *****"},
      {{"install", "--proxy-password=SECRET"}, "install --proxy-password=*****"},
      {{"install", "-o", "SECRET"}, "install -o *****"},
      {{"install", "-oSECRET"}, "install -o*****"},
      {{"install", "--one-time-token=SECRET"}, "install --one-time-token=*****"},
      {{"install", "--proxy", "http://bob:SECRET@proxy:3128"},
       "install --proxy http://bob:*****@proxy:3128"},
      {{"install", "--proxy=http://bob:SECRET@proxy:3128"},
       "install --proxy=http://bob:*****@proxy:3128"},
      {{"install", "--set", "redis.password=SECRET", "--set", "redis.replicas=2"},
       "install --set redis.password=***** --set redis.replicas=2"},
      {{"install", "--set=a.token=SECRET"}, "install --set=a.token=*****"},
      {{"install", "--proxy-username", "bob"}, "install --proxy-username bob"},
      {{"install", "--token"}, "install --token"},
  };
  config::Configuration cfg;
  for (const auto &c : cases) {
    EXPECT_EQ(RedactedCommandLine(cfg, c.args), c.want);
  }
}

TEST(RedactedCommandLineTest, MasksSecretsTheRecordAlreadyHolds) {
  config::Configuration cfg;
  cfg.network.proxy.password = "SAVED-SECRET";
  // A mistyped flag name leaves the value as a loose word.
  std::string line = RedactedCommandLine(cfg, {"update", "--proxy-pasword", "SAVED-SECRET"});
  EXPECT_EQ(line.find("SAVED-SECRET"), std::string::npos) << line;
}

} // namespace
} // namespace kiv::cmd
