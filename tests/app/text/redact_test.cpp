#include <gtest/gtest.h>

#include "app/text/redact.h"

namespace kiv::text {
namespace {

TEST(RedactTest, SetValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"tunnel.configuration.token=abc", "tunnel.configuration.token=*****"},
      {"popstats.apiToken=abc=def", "popstats.apiToken=*****"},
      {"db.PASSWORD=x", "db.PASSWORD=*****"},
      {"app.secretKey=x", "app.secretKey=*****"},
      {"redis.REDIS_PASS=x", "redis.REDIS_PASS=*****"},
      {"db.pwd=x", "db.pwd=*****"},
      {"proxy.bypass=localhost", "proxy.bypass=localhost"},
      // A URL value keeps its user, not its password.
      {"popstats.url=https://u:pw@h", "popstats.url=https://u:*****@h"},
      {"popstats.url=https://h/x", "popstats.url=https://h/x"},
      {"redis.replicas=2", "redis.replicas=2"},
      {"webdriver.image.tag=1.2", "webdriver.image.tag=1.2"},
      {"tunnel.token", "tunnel.token"},
      {"tunnel.token=", "tunnel.token="},
      {"noequals", "noequals"},
  };
  for (const auto &[in, want] : cases) {
    EXPECT_EQ(RedactSetValue(in), want) << in;
  }
  EXPECT_EQ(RedactSetValues({"a=1", "x.password=2"}),
            (std::vector<std::string>{"a=1", "x.password=*****"}));
}

TEST(RedactTest, Urls) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pw@proxy:3128", "http://user:*****@proxy:3128"},
      {"http://user:p%40w@proxy:3128/path", "http://user:*****@proxy:3128/path"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      // An "@" after the host cannot be told apart from one after an unencoded "/" in a
      // password, so the mask errs on the side of hiding too much.
      {"http://proxy:3128/a@b", "http://proxy:*****@b"},
      {"http://proxy/a@b", "http://proxy/a@b"},
      {"http://proxy:3128", "http://proxy:3128"},
      // An unencoded "/" in the password still gets masked.
      {"http://user:pa/ss@proxy:1", "http://user:*****@proxy:1"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto &[in, want] : cases) {
    EXPECT_EQ(RedactUrl(in), want) << in;
  }
}

TEST(RedactTest, Tokens) {
  EXPECT_EQ(RedactToken("aa-bb-cc-secretpart"), "aa-bb-cc-*****");
  EXPECT_EQ(RedactToken("nodashes"), "*****");
  EXPECT_EQ(RedactToken("a-b-c-d-e"), "*****");
  EXPECT_EQ(RedactToken("a-b-c-"), "*****");
  EXPECT_EQ(RedactToken(""), "");
}

} // namespace
} // namespace kiv::text
