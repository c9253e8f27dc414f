#include <gtest/gtest.h>

#include <cstdlib>

#include "station_fixture.h"
#include "support/temp_dir.h"

namespace kiv::compose::testing {
namespace {

// The three files byte for byte, so that a change in how the configuration tree reaches the
// templates cannot shift a single character. KIV_UPDATE_GOLDEN=1 rewrites the files instead.
struct BytesCase {
  const char *name;
  StationKind kind;
  bool debug;
  std::vector<std::string> values;
};

class RenderedBytesTest : public ::testing::TestWithParam<BytesCase> {};

void ExpectGolden(const std::string &file, const std::string &got) {
  std::string path = std::string(KIV_SOURCE_DIR) + "/tests/app/compose/golden/" + file;
  if (std::getenv("KIV_UPDATE_GOLDEN") != nullptr) {
    kiv::testing::WriteFile(path, got);
  }
  EXPECT_EQ(got, kiv::testing::ReadFile(path)) << file;
}

TEST_P(RenderedBytesTest, ComposeEnvAndBrowsersFilesAreUnchanged) {
  const BytesCase &c = GetParam();
  Station station(c.kind, "docker", c.values);
  station.cfg.Debug = c.debug;
  station.cfg.station.agents.fpm = 2; // a stored count, written back while configuring
  ASSERT_TRUE(station.Configure()) << kiv::testing::CapturedText();
  ASSERT_TRUE(station.global->Check()) << kiv::testing::CapturedText();
  ExpectGolden(std::string(c.name) + ".compose.bytes", station.global->GetComposeFile());
  ExpectGolden(std::string(c.name) + ".env.bytes", station.global->GetEnvFile());
  ExpectGolden(std::string(c.name) + ".browsers.bytes", station.global->GetBrowsersFile());
}

INSTANTIATE_TEST_SUITE_P(
    Stations, RenderedBytesTest,
    ::testing::Values(
        // the largest station: every synthetics service and the debug container
        BytesCase{
            "largest", StationKind::Synthetics, true, {"tls.replicas=3", "jmeter2.replicas=0"}},
        BytesCase{"public", StationKind::Public, false, {}}),
    [](const ::testing::TestParamInfo<BytesCase> &param) { return std::string(param.param.name); });

// The tree is kept between renderings; a change of the record must still reach the next one.
TEST(RenderedBytesTest, RecordChangedBetweenRenderingsReachesTheNextRendering) {
  Station station(StationKind::Synthetics);
  ASSERT_TRUE(station.Configure());
  std::string before = station.global->GetEnvFile();
  ASSERT_NE(before.find("/opt/kiv/identity/cert.pem"), std::string::npos) << before;

  station.cfg.identity.path = "moved";
  std::string after = station.global->GetEnvFile();
  EXPECT_NE(after.find("/opt/kiv/moved/cert.pem"), std::string::npos) << after;
  EXPECT_EQ(after.find("/opt/kiv/identity/"), std::string::npos) << after;
}

} // namespace
} // namespace kiv::compose::testing
