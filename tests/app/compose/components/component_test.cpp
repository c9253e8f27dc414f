/*
 * Exercises components from their values file to the env and compose text they render. Most cases
 * put template texts in memory through UseTemplateFiles, while others run RedisService, ApiService
 * or Networks on their default templates. SetValue may change a value until the first rendering,
 * after which the values are frozen. Failures show up in two places, the log and the component's
 * ErrorDetected flag, and a refused SetValue touches only the log. The captured log is shared by
 * the whole process, so loops clear it before a case whose messages they check.
 */
#include "app/compose/components/component.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/compose/components/core_services.h"
#include "app/compose/components/generic.h"
#include "app/compose/components/networks.h"
#include "app/compose/components/service.h"
#include "app/compose/station.h"
#include "support/capture_logger.h"

namespace kiv::compose {
namespace {

using kiv::testing::Logged;
using testing::ConfigKind;
using testing::StationConfig;
using testing::Yaml;

// The map is moved into one shared, read-only object, so several components can use the same set
// of files.
std::shared_ptr<const TemplateFiles> Files(std::map<std::string, std::string, std::less<>> files) {
  return std::make_shared<MapTemplateFiles>(std::move(files));
}

class ComponentTest : public ::testing::Test {
protected:
  // Without this, an ERROR line left by an earlier test could satisfy a Logged check here.
  void SetUp() override { kiv::log::Get().ClearCaptured(); }
  StationConfig station;
};

TEST_F(ComponentTest, ListsEveryLeafPath) {
  RedisService redis(station.source);
  auto paths = redis.GetConfigurableValues();
  // Sorting keeps the comparison independent of the order in which the paths are returned.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"redis.configuration.aof", "redis.configuration.db",
                                             "redis.image.name", "redis.image.registry",
                                             "redis.image.tag", "redis.name"}));
  // A mapping without entries has no leaf, so not even the component's own name is listed as a
  // path.
  Service empty("empty", station.source);
  empty.UseTemplateFiles(Files({{"templates/values_empty", "empty: {}\n"}}));
  EXPECT_TRUE(empty.GetConfigurableValues().empty());
}

// A value made only of digits is stored as an integer, so "007" becomes 7, while a sign, a point
// or too many digits leave it as text. An inner node such as api.image can be replaced as a whole.
// An unknown path under api is refused with an error, but a path of another component is refused
// silently; apix.image.tag shows that the whole first part must match, not just its beginning.
TEST_F(ComponentTest, SetValueRules) {
  struct {
    const char *path;
    const char *value;
    bool accepted;
    Value stored;        // checked when accepted
    const char *message; // error logged, "" for none
  } cases[] = {
      {"api.image.tag", "007", true, 7, ""},
      {"api.image.tag", "27", true, 27, ""},
      {"api.image.tag", "-1", true, "-1", ""},
      {"api.image.tag", "1.5", true, "1.5", ""},
      {"api.image.tag", "", true, "", ""},
      {"api.image.tag", "99999999999999999999", true, "99999999999999999999", ""},
      {"api.image.registry", "mirror", true, "mirror", ""},
      {"api.configuration.jmeter24", "false", true, "false", ""},
      {"api.image", "whole", true, "whole", ""},
      {"api.image.foo", "1", false, {}, "value api.image.foo is not configurable"},
      {"api.image.tag.deeper", "1", false, {}, "value api.image.tag.deeper is not configurable"},
      {"api.nosuch.tag", "1", false, {}, "value api.nosuch.tag is not configurable"},
      {"apix.image.tag", "1", false, {}, ""},
      {"redis.name", "x", false, {}, ""},
  };
  for (const auto &c : cases) {
    kiv::log::Get().ClearCaptured();
    ApiService api(station.source);
    EXPECT_EQ(api.SetValue(c.path, c.value), c.accepted) << c.path << "=" << c.value;
    if (c.accepted) {
      EXPECT_EQ(api.GetValue(c.path), std::optional<Value>(c.stored)) << c.path;
    }
    if (*c.message != '\0') {
      EXPECT_TRUE(Logged("ERROR", c.message)) << kiv::testing::CapturedText();
    } else {
      auto lines = kiv::log::Get().Captured();
      EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                               [](const std::string &l) { return l.starts_with("ERROR"); }))
          << c.path << "\n"
          << kiv::testing::CapturedText();
    }
    EXPECT_FALSE(api.ErrorDetected()) << "a refused change does not mark the component failed";
  }
}

// A key that is present with a null value counts as a leaf. GetValue then returns a filled
// optional holding a null Value, which is different from an empty optional.
TEST_F(ComponentTest, NullValuesAreConfigurable) {
  RedisService redis(station.source);
  EXPECT_EQ(redis.GetValue("redis.image.registry"), std::optional<Value>(Value()));
  EXPECT_TRUE(redis.IsConfigurableValue("redis.image.registry"));
  EXPECT_FALSE(redis.IsConfigurableValue("redis.image.nosuch"));
  ASSERT_TRUE(redis.SetValue("redis.image.registry", "mirror.local"));
  // Setting the registry prefixes the image with "mirror.local/"; the name and the tag still come
  // from the other values.
  EXPECT_EQ(redis.GetImageNames(), std::vector<std::string>{"mirror.local/redis:8"});
}

// Either kind of rendering freezes the values, the env snippet as well as the service definition.
// If a later change were accepted, the two outputs could be built from different values. The
// refused change leaves "before" in place.
TEST_F(ComponentTest, ValuesFreezeAtTheFirstRendering) {
  for (bool viaEnv : {true, false}) {
    kiv::log::Get().ClearCaptured();
    RedisService redis(station.source);
    ASSERT_TRUE(redis.SetValue("redis.name", "before"));
    if (viaEnv) {
      EXPECT_NE(redis.GetEnvSnippet().find("KIV_REDIS_NAME=before"), std::string::npos);
    } else {
      ASSERT_NE(redis.GetServiceDefinition(), nullptr);
    }
    EXPECT_FALSE(redis.SetValue("redis.name", "after"));
    EXPECT_TRUE(Logged("ERROR", "internal installer error: value redis.name cannot be changed any "
                                "more - already consumed"))
        << kiv::testing::CapturedText();
    EXPECT_EQ(redis.GetValue("redis.name"), std::optional<Value>("before"));
    EXPECT_FALSE(redis.SetValue("redisx.name", "after")) << "other components' paths stay silent";
  }
}

// The checks see the text as given and are strict about spelling: aof takes lower-case true,
// false, yes or no, and ipv6 takes just true or false. A subnet may be empty, otherwise it needs a
// full address and a prefix length within the family's range, so /33 fails for IPv4 and /129 for
// IPv6.
TEST_F(ComponentTest, CheckersGuardTheirValues) {
  struct {
    std::string path;
    const char *value;
    bool accepted;
    const char *message;
  } cases[] = {
      {"redis.configuration.aof", "no", true, ""},
      {"redis.configuration.aof", "true", true, ""},
      {"redis.configuration.aof", "TRUE", false, "aof can only be true/false or yes/no"},
      {"redis.configuration.aof", "", false, "aof can only be true/false or yes/no"},
      {"redis.configuration.db", "5", true, ""},
      {"networks.subnet", "", true, ""},
      {"networks.subnet", "10.1.0.0/16", true, ""},
      {"networks.subnet", "fd00:1::/64", true, ""},
      {"networks.subnet", "10.1.0.0", false, "invalid subnet: invalid CIDR address: 10.1.0.0"},
      {"networks.subnet", "10.1.0.0/33", false,
       "invalid subnet: invalid CIDR address: 10.1.0.0/33"},
      {"networks.subnet", "10.1.0/16", false, "invalid subnet: invalid CIDR address: 10.1.0/16"},
      {"networks.subnet", "fd00::/129", false, "invalid subnet: invalid CIDR address: fd00::/129"},
      {"networks.ipv6", "false", true, ""},
      {"networks.ipv6", "true", true, ""},
      {"networks.ipv6", "False", false, "ipv6 can only be true or false, not \"False\""},
      {"networks.ipv6", "no", false, "ipv6 can only be true or false, not \"no\""},
      {"networks.ipv6", "", false, "ipv6 can only be true or false, not \"\""},
  };
  for (const auto &c : cases) {
    kiv::log::Get().ClearCaptured();
    std::unique_ptr<Component> component;
    // The class built here decides which checks run; the rest of the loop works through the base
    // pointer.
    if (c.path.starts_with("redis")) {
      component = std::make_unique<RedisService>(station.source);
    } else {
      component = std::make_unique<Networks>(station.source);
    }
    EXPECT_EQ(component->SetValue(c.path, c.value), c.accepted) << c.path << "=" << c.value;
    if (c.accepted) {
      EXPECT_EQ(component->GetValue(c.path), std::optional<Value>(toIntIfPossible(c.value)));
    } else {
      EXPECT_TRUE(Logged("ERROR", c.message)) << kiv::testing::CapturedText();
      // This proves that the refused text was not stored; it does not pin down which value is
      // there instead.
      EXPECT_NE(component->GetValue(c.path), std::optional<Value>(c.value));
    }
  }
  // The checker also works on its own, without a component. The limit applies to the replicas
  // path, so "2" passes as an image tag and fails as a replica count.
  WebdriverChecker webdriver;
  EXPECT_TRUE(webdriver.CheckValue("webdriver.replicas", "0"));
  EXPECT_TRUE(webdriver.CheckValue("webdriver.replicas", "1"));
  EXPECT_TRUE(webdriver.CheckValue("webdriver.image.tag", "2"));
  kiv::log::Get().ClearCaptured();
  EXPECT_FALSE(webdriver.CheckValue("webdriver.replicas", "2"));
  EXPECT_TRUE(Logged("ERROR", "webdriver cannot scale, replicas can only be 0 or 1"));
  // A path without a dot has nothing below the component name, which gives an empty string.
  EXPECT_EQ(ComponentChecker::getSubPath("redis"), "");
}

// The replicas column is YAML source, so 4 is an integer and "3" in quotes is text that is parsed
// to 3. A missing key, a null, a boolean and 2.0 fall back to 1, and so does the text x3, which
// also logs an error. A count of 0 is kept and not taken for a missing one.
TEST_F(ComponentTest, ReplicaCount) {
  struct {
    const char *replicas; // nullptr: no replicas key
    int64_t want;
    const char *message;
  } cases[] = {
      {nullptr, 1, ""},
      {"0", 0, ""},
      {"4", 4, ""},
      {"\"3\"", 3, ""},
      {"\"x3\"", 1,
       "cannot parse replicas value for the agent component: parsing \"x3\": invalid syntax"},
      {"", 1, ""},
      {"true", 1, ""},
      {"2.0", 1, ""},
  };
  for (const auto &c : cases) {
    kiv::log::Get().ClearCaptured();
    std::string values = "agent:\n  name: a\n";
    if (c.replicas != nullptr) {
      values += std::string("  replicas: ") + c.replicas + "\n";
    }
    Service agent("agent", station.source);
    agent.UseTemplateFiles(Files({{"templates/values_agent", values}}));
    EXPECT_EQ(agent.GetReplicasValue(), c.want) << values;
    // What counts is whether the key exists, so a replicas entry with a null value can still be
    // configured.
    EXPECT_EQ(agent.IsConfigurableReplicas(), c.replicas != nullptr);
    if (*c.message != '\0') {
      EXPECT_TRUE(Logged("ERROR", c.message)) << kiv::testing::CapturedText();
    }
    EXPECT_FALSE(agent.ErrorDetected());
  }
  RedisService redis(station.source);
  EXPECT_EQ(redis.GetReplicasValue(), 1);
}

// The variant is looked up for each file separately, with the plain file as fallback. The Tovo
// station finds env_x.tovo but has no values variant and reads values_x; the public station is the
// reverse case.
TEST_F(ComponentTest, VariantFilesFollowTheStationKind) {
  auto files = Files({{"templates/values_x", "x: {which: plain}\n"},
                      {"templates/values_x.public", "x: {which: public}\n"},
                      {"templates/env_x.tovo", "tovo"},
                      {"templates/env_x", "plain"}});
  struct {
    ConfigKind kind;
    const char *values;
    const char *env;
  } cases[] = {{ConfigKind::TovoDocker, "plain", "tovo"}, {ConfigKind::Public, "public", "plain"}};
  for (const auto &c : cases) {
    StationConfig config(c.kind);
    Component x("x", config.source);
    x.UseTemplateFiles(files);
    EXPECT_EQ(x.GetValue("x.which"), std::optional<Value>(c.values));
    EXPECT_EQ(x.GetEnvSnippet(), c.env);
  }
}

TEST_F(ComponentTest, MissingAndBrokenFilesMarkTheComponentFailed) {
  Component missing("ghost", station.source);
  missing.UseTemplateFiles(Files({}));
  EXPECT_EQ(missing.GetValues(), nullptr);
  EXPECT_TRUE(missing.ErrorDetected());
  EXPECT_TRUE(Logged("ERROR", "failed reading ghost values template: open templates/values_ghost: "
                              "file does not exist"))
      << kiv::testing::CapturedText();
  EXPECT_TRUE(missing.GetEnvSnippet().empty());

  // The env template of this component is fine, so the empty snippet at the end comes from the
  // failed values alone.
  Component broken("broken", station.source);
  broken.UseTemplateFiles(
      Files({{"templates/values_broken", "broken: [1, 2\n"}, {"templates/env_broken", "X=1\n"}}));
  EXPECT_EQ(broken.GetValues(), nullptr);
  EXPECT_TRUE(broken.ErrorDetected());
  EXPECT_NE(kiv::testing::CapturedText().find("ERROR\tfailed loading broken service values: "),
            std::string::npos);
  EXPECT_EQ(broken.GetEnvSnippet(), "") << "an earlier failure empties every later snippet";
}

TEST_F(ComponentTest, EnvTemplateErrors) {
  Component c("c", station.source);
  c.UseTemplateFiles(Files({{"templates/values_c", "c:\n  a: 1\n"},
                            {"templates/env_c", "A={{ .c.a }}\nB={{ .c.b }}\n"}}));
  EXPECT_EQ(c.GetEnvSnippet(), "");
  EXPECT_TRUE(c.ErrorDetected());
  EXPECT_TRUE(Logged("ERROR", "failed parsing c service env template: template: env:2:6: executing "
                              "\"env\" at <.c.b>: map has no entry for key \"b\""))
      << kiv::testing::CapturedText();
}

// Numbers under cfg print like floating-point values, so a ttl of 31400000 comes out as 3.14e+07
// unless the template passes it through toInt64. Small ones such as 4 and 1010 look the same
// either way.
TEST_F(ComponentTest, TemplatesSeeTheirValuesAndTheConfigurationOnly) {
  station.record.identity.ttl = 31400000;
  Component c("c", station.source);
  c.UseTemplateFiles(Files(
      {{"templates/values_c", "c:\n  n: 1\n"},
       {"templates/env_c",
        "{{ .c.n }} {{ .cfg.identity.ttl }} {{ toInt64 .cfg.identity.ttl }} {{ .cfg.osNumCpu }} "
        "{{ .cfg.application.userId }}"}}));
  EXPECT_EQ(c.GetEnvSnippet(), "1 3.14e+07 31400000 4 1010");
  // The paths are read after the rendering on purpose, because that is when cfg is in use next to
  // the component's own values.
  EXPECT_FALSE(c.IsConfigurableValue("cfg.osNumCpu"));
  auto paths = c.GetConfigurableValues();
  EXPECT_EQ(paths, std::vector<std::string>{"c.n"}) << "rendering must not add cfg to the values";
}

// The cases fail at successive stages: filling the template, reading the YAML, finding the service
// under its own name, and converting known fields. In the last group, replicas given as text and
// volumes given as a mapping are refused, not converted. After a failure the definition is null,
// and the snippet and image list are empty.
TEST_F(ComponentTest, ServiceDefinitionErrors) {
  struct {
    const char *compose;
    const char *message; // prefix of the error line
  } cases[] = {
      {"s:\n  image: {{ .s.nosuch }}\n",
       "failed parsing s service compose template: template: compose:"},
      {"s:\n  image: [unclosed\n", "failed loading s service definition: "},
      {"other:\n  image: x\n", "failed loading s service definition"},
      {"", "failed loading s service definition"},
      {"s:\n  image: x\n  deploy:\n    replicas: \"2\"\n", "failed loading s service definition: "},
      {"s:\n  image: x\n  volumes: {a: b}\n", "failed loading s service definition: "},
  };
  for (const auto &c : cases) {
    kiv::log::Get().ClearCaptured();
    Service s("s", station.source);
    s.UseTemplateFiles(
        Files({{"templates/values_s", "s: {}\n"}, {"templates/compose_s", c.compose}}));
    EXPECT_EQ(s.GetServiceDefinition(), nullptr) << c.compose;
    EXPECT_TRUE(s.ErrorDetected());
    EXPECT_TRUE(s.GetComposeSnippet().empty());
    EXPECT_TRUE(s.GetImageNames().empty());
    EXPECT_NE(kiv::testing::CapturedText().find(std::string("ERROR\t") + c.message),
              std::string::npos)
        << c.compose << "\n"
        << kiv::testing::CapturedText();
  }
}

// Keys without a field of their own must keep their types, so scale stays 3 and init stays a
// boolean. The snippet is the body below "s", without that name, and the other top-level entry is
// dropped. An empty labels mapping is written although the template has none, while replicas 0 is
// left out.
TEST_F(ComponentTest, UnknownKeysPassThroughWithTheirTypes) {
  const char *compose = R"(s:
  image: ""
  scale: 3
  init: true
  shm_size: 2gb
  cap_add: [NET_ADMIN, SYS_ADMIN]
  tmpfs: ["/tmp:size=64m"]
  deploy:
    replicas: 0
    resources: {limits: {cpus: "0.5", memory: 300M}}
  environment: {A: "1", B: 2}
ignored:
  image: y
)";
  Service s("s", station.source);
  s.UseTemplateFiles(Files({{"templates/values_s", "s: {}\n"}, {"templates/compose_s", compose}}));
  Value written = Yaml(s.GetComposeSnippet());
  Value want = Yaml(R"(
image: ""
labels: {}
scale: 3
init: true
shm_size: 2gb
cap_add: [NET_ADMIN, SYS_ADMIN]
tmpfs: ["/tmp:size=64m"]
deploy:
  resources: {limits: {cpus: "0.5", memory: 300M}}
environment: {A: "1", B: 2}
)");
  EXPECT_EQ(written, want) << s.GetComposeSnippet();
  EXPECT_EQ(written.AsMap().Find("cap_add")->AsList(), (List{"NET_ADMIN", "SYS_ADMIN"}));
  EXPECT_TRUE(s.GetImageNames().empty()) << "no image, nothing to pull";
  ASSERT_NE(s.GetServiceDefinition(), nullptr);
  // The pointer leads to the component's own record, so the next snippet shows the change. Deploy
  // can be dereferenced because the template has a deploy section.
  s.GetServiceDefinition()->Deploy->Replicas = 2;
  EXPECT_EQ(*Yaml(s.GetComposeSnippet()).AsMap().Find("deploy")->AsMap().Find("replicas"),
            Value(2));
}

// Generic takes the document as a whole and looks for no key of its own name. A document holding
// just a comment is therefore an empty mapping and no error, unlike for a Service, but a list at
// the top is refused.
TEST_F(ComponentTest, GenericAndNetworksErrors) {
  struct {
    const char *compose;
    const char *message; // nullptr: an empty document is an empty mapping
  } genericCases[] = {
      {"{{ .g.x }}", "failed parsing g compose template: "},
      {"volumes: [x\n", "failed loading g service definition: "},
      {"- a\n", "failed loading g service definition: the document is a list, not a mapping"},
      {"# nothing\n", nullptr},
  };
  for (const auto &c : genericCases) {
    kiv::log::Get().ClearCaptured();
    Generic g("g", station.source);
    g.UseTemplateFiles(
        Files({{"templates/values_g", "g: {}\n"}, {"templates/compose_g", c.compose}}));
    if (c.message == nullptr) {
      ASSERT_NE(g.GetComposeDefinition(), nullptr) << kiv::testing::CapturedText();
      EXPECT_EQ(g.GetComposeDefinition()->Size(), 0u);
      continue;
    }
    EXPECT_TRUE(g.GetComposeSnippet().empty()) << c.compose;
    EXPECT_EQ(g.GetComposeDefinition(), nullptr) << c.compose;
    EXPECT_NE(kiv::testing::CapturedText().find(std::string("ERROR\t") + c.message),
              std::string::npos)
        << kiv::testing::CapturedText();
  }

  // Networks does need its top-level networks key, so a valid document without it fails.
  struct {
    const char *compose;
    const char *message;
  } cases[] = {
      {"{{ .networks.nosuch }}", "failed parsing networks compose template: "},
      {"networks: [x\n", "failed loading networks definition: "},
      {"other: {}\n", "failed parsing networks definition"},
  };
  for (const auto &c : cases) {
    kiv::log::Get().ClearCaptured();
    Networks n(station.source);
    n.UseTemplateFiles(Files({{"templates/values_networks", "networks: {}\n"},
                              {"templates/compose_networks", c.compose}}));
    EXPECT_EQ(n.GetNetworksDefinition(), nullptr);
    EXPECT_TRUE(n.ErrorDetected());
    EXPECT_NE(kiv::testing::CapturedText().find(std::string("ERROR\t") + c.message),
              std::string::npos)
        << kiv::testing::CapturedText();
  }
}

// An IPv6 subnet among others, several networks, a definition that does not load.
TEST_F(ComponentTest, Ipv6SubnetLeftToTheEngine) {
  struct {
    const char *compose;
    bool leaves;
  } cases[] = {
      {"networks: {n: {enable_ipv6: true}}", true},
      {"networks: {n: {enable_ipv6: false}}", false},
      {"networks: {n: {name: n}}", false},
      {"networks: {n: {enable_ipv6: true, ipam: {config: [{subnet: 10.1.0.0/16}, {subnet: "
       "\"fd00:1::/64\"}]}}}",
       false},
      {"networks: {a: {enable_ipv6: false}, b: {enable_ipv6: true, ipam: {config: [{subnet: "
       "10.1.0.0/16}]}}}",
       true},
      {"networks: [x\n", false},
  };
  for (const auto &c : cases) {
    Networks n(station.source);
    n.UseTemplateFiles(Files({{"templates/values_networks", "networks: {}\n"},
                              {"templates/compose_networks", c.compose}}));
    EXPECT_EQ(n.LeavesIpv6SubnetToEngine(), c.leaves) << c.compose;
  }
}

// Leading zeros are lost in the conversion. The largest 64-bit signed number still converts, while
// the next one up stays text instead of wrapping around. A sign, a blank or a hex prefix also
// leaves the text as it was.
TEST(ToIntIfPossible, OnlyPlainDigitStrings) {
  EXPECT_EQ(toIntIfPossible("27"), Value(27));
  EXPECT_EQ(toIntIfPossible("007"), Value(7));
  EXPECT_EQ(toIntIfPossible("9223372036854775807"), Value(int64_t{9223372036854775807}));
  for (const char *text :
       {"-1", "1.5", "", "true", "9223372036854775808", " 1", "1 ", "+1", "0x1"}) {
    EXPECT_EQ(toIntIfPossible(text), Value(text)) << text;
  }
}

} // namespace
} // namespace kiv::compose
