#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/config.h"
#include "support/capture_logger.h"
#include "tree_fixture.h"

namespace kiv::cmd {
namespace {

using config::Configuration;

// The staging and headquarters layers take effect while the command line is parsed, before any
// handler runs; the recording post-parse step below stands in for everything afterwards.
class ParseTimeLayersTest : public testing::TreeTest {
protected:
  bool ExecuteObserving(const std::vector<std::string> &args) {
    auto flows = TreeTest::RecordingFlows();
    flows.postParse = [this](Configuration &c) {
      atPostParse = c;
      calls.push_back("postParse");
      return true;
    };
    calls.clear();
    std::ostringstream o, e;
    auto tree = Init(cfg, flows);
    bool ok = tree->Execute(args, o, e, &usageError);
    err = e.str();
    return ok;
  }

  static Configuration Staged() {
    Configuration c;
    c.type.staging = true;
    EXPECT_TRUE(config::LoadStaging(c));
    return c;
  }

  static Configuration Hq(const std::string &name) {
    Configuration c;
    c.type.synthetics = true;
    c.type.hq = name;
    EXPECT_TRUE(config::LoadHq(c));
    return c;
  }

  Configuration atPostParse;
};

TEST_F(ParseTimeLayersTest, StagingAloneAppliesTheStagingEndpointsWhileParsing) {
  const Configuration staged = Staged();
  ASSERT_NE(staged.kiv.apiUrl, cfg.kiv.apiUrl);
  ASSERT_TRUE(ExecuteObserving({"install", "--staging"})) << err;
  EXPECT_TRUE(atPostParse.type.staging);
  EXPECT_EQ(atPostParse.kiv.apiUrl, staged.kiv.apiUrl);
  EXPECT_EQ(atPostParse.kiv.tunnelServers, staged.kiv.tunnelServers);
}

TEST_F(ParseTimeLayersTest, StagingFalseStoresFalseAndAppliesNothing) {
  cfg.type.staging = true;
  const std::string apiUrl = cfg.kiv.apiUrl;
  ASSERT_TRUE(ExecuteObserving({"install", "--staging=false"})) << err;
  EXPECT_FALSE(atPostParse.type.staging);
  EXPECT_EQ(atPostParse.kiv.apiUrl, apiUrl);
}

TEST_F(ParseTimeLayersTest, HqAppliesAtOnceWhenSyntheticsIsAlreadySet) {
  const Configuration europe = Hq("europe");
  cfg.type.synthetics = true;
  ASSERT_TRUE(ExecuteObserving({"sanity", "--hq", "europe"})) << err;
  EXPECT_EQ(cfg.type.hq, "europe");
  EXPECT_EQ(cfg.synthetics.apiUrlToken, europe.synthetics.apiUrlToken);
  EXPECT_EQ(cfg.synthetics.apiUrlCert, europe.synthetics.apiUrlCert);
}

TEST_F(ParseTimeLayersTest, HqSeesOnlyTheFlagsGivenBeforeIt) {
  const Configuration europe = Hq("europe");
  ASSERT_FALSE(europe.synthetics.apiUrlToken.empty());

  ASSERT_TRUE(ExecuteObserving({"install", "--hq", "europe", "--synthetics"})) << err;
  EXPECT_TRUE(atPostParse.type.synthetics);
  EXPECT_TRUE(atPostParse.synthetics.apiUrlToken.empty()) << "left to the post-parse step";

  cfg = Configuration{};
  ASSERT_TRUE(ExecuteObserving({"install", "--synthetics", "--hq", "europe"})) << err;
  EXPECT_EQ(atPostParse.synthetics.apiUrlToken, europe.synthetics.apiUrlToken);
}

TEST_F(ParseTimeLayersTest, UnknownHqIsLoggedButIsNoUsageError) {
  cfg.type.synthetics = true;
  ASSERT_TRUE(ExecuteObserving({"sanity", "--hq", "atlantis"})) << err;
  EXPECT_TRUE(kiv::testing::Logged("ERROR", "cannot read 'atlantis' headquarters configuration"))
      << kiv::testing::CapturedText();
  EXPECT_EQ(calls, std::vector<std::string>{"sanity"});
}

} // namespace
} // namespace kiv::cmd
