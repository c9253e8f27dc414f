#include "app/compose/components/agent_services.h"

#include <gtest/gtest.h>

#include "app/build/embedded_files.h"
#include "app/compose/station_fixture.h"
#include "support/capture_logger.h"

namespace kiv::compose::testing {
namespace {

using kiv::testing::CapturedText;
using kiv::testing::Logged;

const Value *Key(const Value &service, const char *key) {
  return service.IsMap() ? service.AsMap().Find(key) : nullptr;
}

TEST(AgentComponentsTest, PodmanScaleFollowsTheReplicaCount) {
  struct Case {
    const char *engine;
    const char *service;
    std::vector<std::string> values;
    std::optional<int64_t> scale; // nothing: no scale key
    int64_t replicas;
  };
  const Case cases[] = {
      {"podman", "ccagent", {"ccagent.replicas=3"}, 3, 3},
      {"podman", "optunnel", {"optunnel.image.tag=1"}, 1, 1},
      {"podman", "jmeter5", {"jmeter5.replicas=2"}, 2, 2},
      {"docker", "ccagent", {"ccagent.replicas=3"}, std::nullopt, 3},
      {"docker", "optunnel", {}, std::nullopt, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " " + c.service);
    Station station(StationKind::Tovo, c.engine, c.values);
    ASSERT_TRUE(station.Configure()) << CapturedText();
    Value service = station.ComposeService(c.service);
    ASSERT_TRUE(service.IsMap()) << CapturedText();
    const Value *scale = Key(service, "scale");
    if (c.scale) {
      ASSERT_NE(scale, nullptr);
      EXPECT_EQ(*scale, Value(*c.scale));
    } else {
      EXPECT_EQ(scale, nullptr);
    }
    const Value *deploy = Key(service, "deploy");
    ASSERT_NE(deploy, nullptr);
    EXPECT_EQ(*Key(*deploy, "replicas"), Value(c.replicas));
  }
}

TEST(AgentComponentsTest, SeleniumProxyMountsTheEngineSocket) {
  struct Case {
    const char *engine;
    const char *socket; // nullptr: no socket mounted
  };
  const Case cases[] = {
      {"docker", "/var/run/docker.sock:/var/run/docker.sock:ro,slave"},
      {"podman", "/run/podman/podman.sock:/run/podman/podman.sock:ro,slave"},
      {"", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.engine);
    Station station(StationKind::Tovo, c.engine);
    ASSERT_TRUE(station.Configure());
    const Value proxy = station.ComposeService("seleniumProxy");
    const Value *volumes = Key(proxy, "volumes");
    ASSERT_NE(volumes, nullptr) << CapturedText();
    std::vector<std::string> sockets;
    for (const Value &v : volumes->AsList()) {
      if (v.AsText().find(".sock") != std::string::npos) {
        sockets.push_back(v.AsText());
      }
    }
    EXPECT_EQ(sockets, c.socket ? std::vector<std::string>{c.socket} : std::vector<std::string>{});
    EXPECT_EQ(station.ServiceEnv("seleniumProxy", "SP_ENGINE"), c.engine);
  }
}

TEST(AgentComponentsTest, VideoRecorderImageAlwaysComesFromTheStationRegistry) {
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> images;
    std::optional<std::string> variable; // SP_VIDEO_RECORDER_IMAGE
  };
  const Case cases[] = {
      {{},
       {"registry.example/selenium-proxy:25.10.7",
        "registry.example/selenium-proxy/video-recorder:5.0"},
       "registry.example/selenium-proxy/video-recorder:5.0"},
      {{"seleniumProxy.videoRecorder.image.registry=other.example"},
       {"registry.example/selenium-proxy:25.10.7",
        "registry.example/selenium-proxy/video-recorder:5.0"},
       "other.example/selenium-proxy/video-recorder:5.0"},
      {{"seleniumProxy.videoRecorder.image.tag=7", "seleniumProxy.image.registry="},
       {"selenium-proxy:25.10.7", "registry.example/selenium-proxy/video-recorder:7"},
       "registry.example/selenium-proxy/video-recorder:7"},
      // the recorder's settings replaced by text: nothing renders, nothing is pulled
      {{"seleniumProxy.videoRecorder.image=broken"}, {}, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    Station station(StationKind::Tovo, "docker", c.values);
    ASSERT_TRUE(station.Configure()) << CapturedText();
    Service *proxy = station.global->Services().Find("seleniumProxy");
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->GetImageNames(), c.images);
    EXPECT_EQ(station.ServiceEnv("seleniumProxy", "SP_VIDEO_RECORDER_IMAGE"), c.variable);
  }
}

TEST(AgentComponentsTest, CcagentKeepOkFallsBackOnlyWhenNull) {
  struct Case {
    const char *keepOk; // the values file's text after "keepOk:"
    const char *want;
  };
  const Case cases[] = {
      {" 3", "3"},
      {" \"\"", ""},
      {"", "${KIV_KEEP_OK}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keepOk);
    Station station(StationKind::Tovo);
    auto ccagent =
        std::make_unique<CcagentService>(std::make_shared<RecordConfigSource>(&station.cfg));
    std::string values(*kiv::build::FindEmbedded("templates/values_ccagent"));
    const std::string line = "    keepOk: 3\n";
    size_t at = values.find(line);
    ASSERT_NE(at, std::string::npos);
    values.replace(at, line.size(), std::string("    keepOk:") + c.keepOk + "\n");
    ccagent->UseTemplateFiles(
        std::make_shared<MapTemplateFiles>(std::map<std::string, std::string, std::less<>>{
            {"templates/values_ccagent", values},
            {"templates/compose_ccagent",
             std::string(*kiv::build::FindEmbedded("templates/compose_ccagent"))}}));
    station.global->Services().Add(std::move(ccagent));
    EXPECT_EQ(station.ServiceEnv("ccagent", "KIV_KEEP_OK"), c.want) << CapturedText();
  }
}

TEST(AgentComponentsTest, WebdriverCannotScale) {
  Station station(StationKind::Tovo, "docker", {"webdriver.replicas=2"});
  station.global->AddServices();
  EXPECT_FALSE(station.global->ApplyCommandLineValues());
  EXPECT_TRUE(Logged("ERROR", "webdriver cannot scale, replicas can only be 0 or 1"));
  EXPECT_TRUE(Logged("ERROR", "value webdriver.replicas cannot be used"));
  EXPECT_EQ(station.global->Services().Find("webdriver")->GetReplicasValue(), 1);
}

TEST(AgentComponentsTest, EveryAgentHasItsTemplateFiles) {
  // a missing or misnamed carried file would only show when that component is rendered
  for (const char *name :
       {"assetCleaner", "ccagent", "fpm", "resultbroker", "jmeter2", "jmeter4", "jmeter5",
        "optunnel", "seleniumProxy", "webdriver", "tls", "websocket", "certRefresher", "scheduler",
        "probe", "resultProcessor", "metricCollector", "stationState", "locationProxyClient"}) {
    for (const char *category : {"values", "compose", "env"}) {
      EXPECT_TRUE(kiv::build::FindEmbedded(std::string("templates/") + category + "_" + name))
          << category << " " << name;
    }
  }
}

} // namespace
} // namespace kiv::compose::testing
