#include <gtest/gtest.h>

#include <string>

#include "app/text/versions.h"
#include "support/capture_logger.h"

namespace kiv::text {
namespace {

using kiv::testing::Logged;

TEST(VersionsTest, ParseAndCompare) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"2.0", "2", 0},
      {"v1.41", "1.41", 0},
      {"20.10.24", "20.10.17", 1},
      {"1.6.20~ds1", "1.6.6", 1},
      {"1.6.20~ds1", "1.6.20", -1},
      {"2.0.0-rc.1", "2.0.0", -1},
      {"2.0.0-rc.2", "2.0.0-rc.10", -1},
      {"2.0.0-alpha", "2.0.0-1", 1},
      {"2.0.0-rc.1", "2.0.0-rc.1.1", -1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"10.0", "9.99.99", 1},
      {"1.2.3.4", "1.2.3", 1},
  };
  for (const auto &c : cases) {
    Version a, b;
    std::string why;
    ASSERT_TRUE(ParseVersion(c.a, &a, &why)) << c.a << why;
    ASSERT_TRUE(ParseVersion(c.b, &b, &why)) << c.b << why;
    EXPECT_EQ(CompareVersion(a, b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersion(b, a), -c.want) << c.b << " vs " << c.a;
  }
  for (const char *bad : {"", "v", "1.", ".1", "1..2", "a.b", "1.2-", "1.2+", "1.2 ", "1.2.x",
                          "99999999999999999999"}) {
    Version v;
    std::string why;
    EXPECT_FALSE(ParseVersion(bad, &v, &why)) << bad;
  }
}

TEST(VersionsTest, CompareVersionsLogsAndDecides) {
  struct Case {
    std::string expected, local;
    bool ok;
    std::string line; // "LEVEL\tmessage" that must be logged
  };
  const Case cases[] = {
      {"", "", true, "DEBUG\tno specific docker engine version required"},
      {"20.10.17", "20.10.24+dfsg1\n", true,
       "DEBUG\tcomparing docker engine versions, have 20.10.24+dfsg1, expected 20.10.17 or newer"},
      {"20.10.17", "20.10.24-1ubuntu\r\n", true,
       "DEBUG\tcomparing docker engine versions, have 20.10.24-1ubuntu, expected 20.10.17 or "
       "newer"},
      {"2.0", "2", true, "DEBUG\tcomparing docker engine versions, have 2, expected 2.0 or newer"},
      {"20.10.17", "19.03.1", false,
       "ERROR\tunsupported docker engine version, have 19.03.1, expected 20.10.17 or newer"},
      {"20.10.17", "", false,
       "ERROR\tcannot read or parse the local docker engine version: empty version"},
      {"20.10.17", "unknown", false,
       "ERROR\tcannot read or parse the local docker engine version: Malformed version: unknown"},
      {"x.y", "1.0", false,
       "ERROR\tcannot parse the minimum expected docker engine version: Malformed version: x.y"},
  };
  for (const auto &c : cases) {
    log::Get().ClearCaptured();
    EXPECT_EQ(CompareVersions(c.expected, c.local, "docker engine"), c.ok) << c.local;
    auto level = c.line.substr(0, c.line.find('\t'));
    EXPECT_TRUE(Logged(level, c.line.substr(c.line.find('\t') + 1)))
        << kiv::testing::CapturedText();
  }
}

} // namespace
} // namespace kiv::text
