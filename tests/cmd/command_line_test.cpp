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
      // A stray word that repeats a secret given before it (a flag typed twice, say).
      {{"update", "--proxy-password", "SECRET", "SECRET"}, "update --proxy-password ***** *****"},
      {{"update", "-t", "a-b-c-SECRET", "a-b-c-SECRET"}, "update -t a-b-c-***** *****"},
      {{"update", "--one-time-token=SECRET", "x", "SECRET"},
       "update --one-time-token=***** x *****"},
      {{"update", "--set", "a.password=SECRET", "SECRET"}, "update --set a.password=***** *****"},
      {{"update", "--set", "redis.replicas=2", "2"}, "update --set redis.replicas=2 2"},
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
