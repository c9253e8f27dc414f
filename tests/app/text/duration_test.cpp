#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "app/text/duration.h"

namespace kiv::text {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"30s", true, 30s},
      {"1m30s", true, 90s},
      {"1.5h", true, 90min},
      {".5s", true, 500ms},
      {"1.s", true, 1s},
      {"300ms", true, 300ms},
      {"2us", true, 2us},
      {"2\xc2\xb5s", true, 2us},
      {"2\xce\xbcs", true, 2us},
      {"7ns", true, 7ns},
      {"1h1m1s1ms", true, 1h + 1min + 1s + 1ms},
      {"-2s", true, -2s},
      {"+2s", true, 2s},
      {"0", true, 0s},
      {"0s", true, 0s},
      {"", false, 0s},
      {"30", false, 0s},
      {"s", false, 0s},
      {".s", false, 0s},
      {"1d", false, 0s},
      {"1 s", false, 0s},
      {"-", false, 0s},
      {"3000000h", false, 0s},
      {"9223372036854775807ns", true, std::chrono::nanoseconds(INT64_MAX)},
      {"9223372036854775808ns", false, 0s},
  };
  for (const auto &c : cases) {
    std::chrono::nanoseconds d{-1};
    std::string why;
    EXPECT_EQ(ParseDuration(c.text, &d, &why), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d, c.want) << c.text;
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

} // namespace
} // namespace kiv::text
