#include <gtest/gtest.h>

#include "app/api/station_metadata.h"

namespace kiv::api {
namespace {

TEST(StationMetadataTest, UnknownMembersSurviveAReadWriteRoundTrip) {
  const std::string in =
      R"({"owner": {"team":"ops", "n": 1.50},"installation":{"engine":"podman","agents":{"tls":2}},"zeta":[1, "x"],"alpha":null})";
  StationInstallationMetadata m;
  std::string why;
  ASSERT_TRUE(UnmarshalMetadata(in, m, &why)) << why;
  EXPECT_EQ(m.installation.engine, "podman");
  ASSERT_TRUE(m.installation.agents);
  EXPECT_EQ(m.installation.agents->tls, 2);
  EXPECT_EQ(m.installation.agents->fpm, 0) << "a count the service leaves out is 0";
  EXPECT_EQ(m.Extra.size(), 3u);
  EXPECT_EQ(m.Extra["owner"], R"({"team":"ops", "n": 1.50})") << "raw text, not re-encoded";

  m.installation = {"docker", "2024-01-02 03:04:05 +0000 UTC", "Debian 12", "26.12.0",
                    std::nullopt};
  EXPECT_EQ(
      MarshalMetadata(m),
      R"({"alpha":null,"installation":{"engine":"docker","date":"2024-01-02 03:04:05 +0000 UTC",)"
      R"("osVersion":"Debian 12","version":"26.12.0"},"owner":{"team":"ops", "n": 1.50},"zeta":[1, "x"]})");
}

TEST(StationMetadataTest, ExtraNeverOverridesInstallation) {
  StationInstallationMetadata m;
  m.installation.engine = "docker";
  m.Extra["installation"] = R"({"engine":"stale"})";
  EXPECT_EQ(MarshalMetadata(m),
            R"({"installation":{"engine":"docker","date":"","osVersion":"","version":""}})");
}

TEST(StationMetadataTest, RejectsWhatIsNotAnObject) {
  for (std::string in :
       {"[1]", "nope", R"({"installation":"x"})", R"({"installation":{"agents":{"tls":"2"}}})"}) {
    StationInstallationMetadata m;
    std::string why;
    EXPECT_FALSE(UnmarshalMetadata(in, m, &why)) << in;
    EXPECT_FALSE(why.empty()) << in;
  }
}

} // namespace
} // namespace kiv::api
