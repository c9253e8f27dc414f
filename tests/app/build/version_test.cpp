#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>

#include "app/build/version.h"

// The KIV_EXPECT_* values are the build settings this program was configured with; the
// public-build variant of this program is built with the build type "Public".

namespace kiv::build {
namespace {

TEST(BuildInfoTest, CarriesTheBuildSettings) {
  Info info = GetInfo();
  EXPECT_EQ(info.Version, KIV_EXPECT_VERSION);
  EXPECT_EQ(info.PublicBuild, KIV_EXPECT_PUBLIC != 0) << "build type " << KIV_EXPECT_BUILD;
  EXPECT_EQ(GetApmApiPopstatsConfig(),
            std::make_pair(std::string(KIV_EXPECT_APM_GATEWAY), std::string(KIV_EXPECT_APM_TOKEN)));
}

TEST(BuildInfoTest, CommitAndDateHaveTheirFormsWhenTakenFromGitAndTheClock) {
  Info info = GetInfo();
  if (std::string(KIV_EXPECT_COMMIT).empty()) {
    EXPECT_TRUE(std::regex_match(info.GitCommit, std::regex("[0-9a-f]{40}"))) << info.GitCommit;
  } else {
    EXPECT_EQ(info.GitCommit, KIV_EXPECT_COMMIT);
  }
  if (std::string(KIV_EXPECT_DATE).empty()) {
    EXPECT_TRUE(std::regex_match(info.Date,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d(:?\d\d)?)")))
        << info.Date;
  } else {
    EXPECT_EQ(info.Date, KIV_EXPECT_DATE);
  }
}

} // namespace
} // namespace kiv::build
