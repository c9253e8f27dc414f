/*
 * Tests the limit on JSON nesting, first in the depth counter itself and then in the code that
 * reads JSON from files and request bodies. Texts are built from runs of brackets, so their depth
 * is known exactly. The readers have to refuse a hugely nested text with one common reason, and
 * the daemon configuration has to survive a load and dump of such a text byte for byte.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/api/json_fields.h"
#include "app/api/station_metadata.h"
#include "app/compose/components/browsers.h"
#include "app/config/json_codec.h"
#include "app/engine/daemon/docker_conf.h"
#include "app/text/json.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::config {
namespace {

// Nested(2, "1") gives "[[1]]"; without an inner text the innermost array is empty, and it still
// counts as a level.
std::string Nested(int depth, const std::string &inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonDepthTest, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    const char *name;
    std::string text;
    bool within;
  };
  // An enclosing object adds one level, so at a limit of 100 it may hold 99 nested arrays but not
  // 100. Siblings share their depth: two runs of 60 inside one array open 121 brackets yet reach
  // only level 61. In the escaped quote case, a counter that took \" for the end of the string
  // would count the 500 braces after it.
  const Case cases[] = {
      {"flat", R"({"a": 1, "b": [2, 3]})", true},
      {"at the limit", Nested(text::kMaxJsonDepth), true},
      {"one past the limit", Nested(text::kMaxJsonDepth + 1), false},
      {"objects count too", "{\"a\":" + Nested(text::kMaxJsonDepth - 1) + "}", true},
      {"objects past the limit", "{\"a\":" + Nested(text::kMaxJsonDepth) + "}", false},
      {"brackets in a string", "[\"" + std::string(500, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(500, '{') + "\"]", true},
      {"siblings do not add up", "[" + Nested(60) + "," + Nested(60) + "]", true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(text::JsonDepthWithin(c.text), c.within) << c.name;
  }
}

// Found by fuzzing: a text nested a hundred thousand levels deep ran the readers out of stack
// (the browser catalogue copying its image value) or memory (daemon.json written back indented).
TEST(JsonDepthTest, EveryReaderRefusesTextNestedTooDeep) {
  const std::string deep = "{\"a\":" + Nested(100000) + "}";
  struct Reader {
    const char *name;
    std::function<bool(std::string &)> read; // false with the reason
  };
  const Reader readers[] = {
      {"saved installation",
       [&](std::string &why) {
         Installation installation;
         return DecodeJson(deep, installation, &why);
       }},
      {"agents file",
       [&](std::string &why) {
         StationInstallationAgents agents;
         return DecodeJson(deep, agents, &why);
       }},
      {"API body",
       [&](std::string &why) {
         api::Json body;
         return api::ParseJson(deep, body, &why);
       }},
      {"location metadata",
       [&](std::string &why) {
         api::StationInstallationMetadata metadata;
         return api::UnmarshalMetadata(deep, metadata, &why);
       }},
      {"browser catalogue",
       [&](std::string &why) {
         compose::BrowserCatalogue catalogue;
         return compose::ParseBrowserCatalogue(deep, catalogue, why);
       }},
  };
  for (const auto &r : readers) {
    std::string why;
    EXPECT_FALSE(r.read(why)) << r.name;
    // The wording is compared in full, so the readers have to pass on the same reason and not a
    // parser message of their own.
    EXPECT_EQ(why, "JSON nested deeper than 100 levels") << r.name;
  }
}

TEST(JsonDepthTest, DaemonJsonNestedTooDeepIsLeftAlone) {
  kiv::testing::InstallCapturingLogger();
  kiv::testing::TempDir dir;
  const auto daemon = dir / "daemon.json";
  const std::string deep = "{\"default-address-pools\":" + Nested(100000) + "}";
  kiv::testing::WriteFile(daemon, deep);
  engine::DockerConf conf(daemon.string(), (dir / "missing/http-proxy.conf").string());
  // Asked before Load: a file nested too deep counts as having no IPv6 pool.
  EXPECT_FALSE(conf.HasIpv6AddressPool());
  conf.Load();
  conf.UseSyslog();
  // Dump reports success after the refused load, and the comparison below proves that the
  // administrator's file was not replaced by an empty or partial one.
  EXPECT_TRUE(conf.Dump());
  EXPECT_EQ(kiv::testing::ReadFile(daemon), deep);
  EXPECT_TRUE(kiv::testing::Logged(
      "ERROR", "cannot extract the docker.json configuration: JSON nested deeper than 100 levels"));
}

} // namespace
} // namespace kiv::config
