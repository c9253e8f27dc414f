#include <gtest/gtest.h>

#include "app/config/config_map.h"
#include "app/config/set_values.h"
#include "app/config/timeout.h"
#include "support/capture_logger.h"

namespace kiv::config {
namespace {

using namespace std::chrono_literals;

TEST(ValuesTest, ValueFlagToPathValue) {
  struct Case {
    std::string element, path, value;
  };
  const Case cases[] = {
      {"redis.replicas=2", "redis.replicas", "2"},
      {"a.b=x=y", "a.b", "x=y"},
      {"a.b=", "a.b", ""},
      {"a.b=1,c.d=2", "a.b", "1,c.d=2"},
      {"=x", "", ""},
      {"noequals", "", ""},
      {"", "", ""},
  };
  for (const auto &c : cases) {
    auto [path, value] = ValueFlagToPathValue(c.element);
    EXPECT_EQ(path, c.path) << c.element;
    EXPECT_EQ(value, c.value) << c.element;
  }
}

TEST(ValuesTest, HasSetValueIsASubstringTest) {
  Configuration cfg;
  cfg.Values = {"other.fpm.replicas=3", "redis.image.tag=1"};
  EXPECT_TRUE(HasSetValue(cfg, "fpm.replicas"));
  EXPECT_TRUE(HasSetValue(cfg, "redis.image.tag"));
  EXPECT_FALSE(HasSetValue(cfg, "redis.image"));
  EXPECT_FALSE(HasSetValue(cfg, "jmeter5.replicas"));
}

TEST(ValuesTest, GetTimeout) {
  Kiv kiv;
  EXPECT_EQ(GetTimeout(kiv), 30s);
  const char *invalid[] = {"0s", "-1s", "soon"};
  for (const char *text : invalid) {
    kiv::log::Get().ClearCaptured();
    kiv.requestTimeout = text;
    EXPECT_EQ(GetTimeout(kiv), 0s) << text;
    EXPECT_TRUE(
        kiv::testing::Logged("ERROR", std::string("KIV API request timeout is invalid: ") + text));
  }
  Synthetics synthetics;
  synthetics.requestTimeout = "2m";
  EXPECT_EQ(GetTimeout(synthetics), 2min);
  synthetics.requestTimeout = "";
  EXPECT_EQ(GetTimeout(synthetics), 0s);
  EXPECT_TRUE(kiv::testing::Logged("ERROR", "Synthetics API request timeout is invalid: "));
}

TEST(ValuesTest, ConfigMap) {
  Configuration cfg;
  cfg.osHostName = "station-1";
  cfg.osNumCpu = 4;
  cfg.station.oneTimeToken = "not serialized";
  cfg.station.locationName = "a<b>&c";
  cfg.synthetics.apiUrlCert = "https://cert";
  cfg.Values = {"a=1"};
  auto tree = GetConfigMap(cfg);
  EXPECT_EQ(tree["osHostName"], "station-1");
  EXPECT_TRUE(tree["osNumCpu"].is_number_integer());
  EXPECT_EQ(tree["osNumCpu"].get<int64_t>(), 4);
  EXPECT_TRUE(tree["application"]["userId"].is_number_float());
  EXPECT_EQ(tree["application"]["userId"].get<double>(), 1010.0);
  EXPECT_TRUE(tree["identity"]["ttl"].is_number_float());
  EXPECT_EQ(tree["type"]["public"], false);
  EXPECT_EQ(tree["station"]["locationName"], "a<b>&c");
  EXPECT_FALSE(tree["station"].contains("oneTimeToken"));
  EXPECT_FALSE(tree.contains("general") && !tree["general"].empty());
  EXPECT_FALSE(tree["synthetics"].contains("apiUrlToken"));
  EXPECT_FALSE(tree["synthetics"].contains("apiCaBundle"));
  EXPECT_EQ(tree["synthetics"]["apiUrlCert"], "https://cert");
  EXPECT_EQ(tree["docker"]["versions"]["engine"], "20.10.17");
  EXPECT_EQ(tree["Values"], nlohmann::json::array({"a=1"}));
  EXPECT_EQ(tree["Purge"], false);
  EXPECT_TRUE(tree["network"]["proxy"].contains("hostport"));
}

} // namespace
} // namespace kiv::config
