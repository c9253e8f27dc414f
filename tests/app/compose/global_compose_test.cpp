#include "app/compose/global_compose.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "station_fixture.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::compose::testing {
namespace {

using kiv::testing::CapturedText;
using kiv::testing::Logged;
using Names = std::vector<std::string>;

const Names kTovoPool = {"api",           "assetCleaner", "ccagent",   "fpm",
                         "jmeter2",       "jmeter4",      "jmeter5",   "nginx",
                         "optunnel",      "popstats",     "redis",     "resultbroker",
                         "seleniumProxy", "tls",          "webdriver", "websocket"};

Names Without(Names names, const Names &drop) {
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&](const std::string &n) {
                               return std::find(drop.begin(), drop.end(), n) != drop.end();
                             }),
              names.end());
  return names;
}

Names With(Names names, const Names &add) {
  names.insert(names.end(), add.begin(), add.end());
  std::sort(names.begin(), names.end());
  return names;
}

const Names kSynthetics = {"certRefresher",   "locationProxyClient", "metricCollector", "probe",
                           "resultProcessor", "scheduler",           "stationState"};

bool Contains(const std::vector<std::string> &list, const std::string &text) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string &s) { return s.find(text) != std::string::npos; });
}

TEST(GlobalComposePoolTest, PoolPerStationKindAndFilters) {
  struct Case {
    const char *what;
    StationKind kind;
    bool kivType;
    bool debug;
    Names values;
    Names pooled;   // after AddServices
    Names filtered; // after FilterServices
  };
  const Case cases[] = {
      {"default tovo",
       StationKind::Tovo,
       true,
       false,
       {},
       kTovoPool,
       Without(kTovoPool, {"popstats"})},
      {"public",
       StationKind::Public,
       true,
       false,
       {},
       With(Without(kTovoPool, {"optunnel"}), {"pdns"}),
       With(Without(kTovoPool, {"optunnel", "popstats"}), {"pdns"})},
      {"synthetics",
       StationKind::Synthetics,
       true,
       false,
       {},
       With(kTovoPool, kSynthetics),
       With(Without(kTovoPool, {"popstats"}), kSynthetics)},
      {"pure synthetics has no tunnel",
       StationKind::Synthetics,
       false,
       false,
       {},
       With(Without(kTovoPool, {"optunnel"}), kSynthetics),
       With(Without(kTovoPool, {"optunnel", "popstats"}), kSynthetics)},
      {"debug adds tools",
       StationKind::Tovo,
       true,
       true,
       {},
       With(kTovoPool, {"tools"}),
       With(Without(kTovoPool, {"popstats"}), {"tools"})},
      {"webdriver scaled to 0 takes the proxy along",
       StationKind::Tovo,
       true,
       false,
       {"webdriver.replicas=0"},
       kTovoPool,
       Without(kTovoPool, {"popstats", "webdriver", "seleniumProxy"})},
      {"tls scaled to 0",
       StationKind::Tovo,
       true,
       false,
       {"tls.replicas=0"},
       kTovoPool,
       Without(kTovoPool, {"popstats", "tls"})},
      {"several agents scaled to 0",
       StationKind::Tovo,
       true,
       false,
       {"ccagent.replicas=0", "jmeter2.replicas=0", "websocket.replicas=0"},
       kTovoPool,
       Without(kTovoPool, {"popstats", "ccagent", "jmeter2", "websocket"})},
      {"statistics exporter with endpoint and token",
       StationKind::Tovo,
       true,
       false,
       {"popstats.url=https://stats.example", "popstats.token=secret"},
       kTovoPool,
       kTovoPool},
      {"statistics exporter with a digits-only token",
       StationKind::Tovo,
       true,
       false,
       {"popstats.url=https://stats.example", "popstats.token=12345"},
       kTovoPool,
       kTovoPool},
      {"statistics exporter without token",
       StationKind::Tovo,
       true,
       false,
       {"popstats.url=https://stats.example"},
       kTovoPool,
       Without(kTovoPool, {"popstats"})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Station station(c.kind, "docker", c.values);
    station.cfg.type.kiv = c.kivType;
    station.cfg.Debug = c.debug;
    station.global->AddServices();
    EXPECT_EQ(station.Pool(), c.pooled);
    ASSERT_TRUE(station.global->ApplyCommandLineValues()) << CapturedText();
    station.global->MergeAgentsScalingAndCommandLineValues();
    station.global->FilterServices();
    EXPECT_EQ(station.Pool(), c.filtered);
    for (const std::string &gone : Without(c.pooled, c.filtered)) {
      EXPECT_TRUE(Logged("INFO", "removing service " + gone + " from the pool")) << gone;
    }
  }
}

TEST(GlobalComposePoolTest, RemovedComponentsAreNeitherPulledNorWritten) {
  Station station(StationKind::Tovo, "docker", {"webdriver.replicas=0", "tls.replicas=0"});
  ASSERT_TRUE(station.Configure());
  ASSERT_TRUE(station.global->Check()) << CapturedText();
  auto images = station.global->GetAllImages();
  for (const char *gone : {"kiv-pop-webdriver", "selenium-proxy", "browsers/", "tls-agent"}) {
    EXPECT_FALSE(Contains(images, gone)) << gone;
  }
  EXPECT_TRUE(Contains(images, "websocket-agent"));
  for (const char *gone : {"webdriver", "seleniumProxy", "tls"}) {
    EXPECT_TRUE(station.ComposeService(gone).IsNull()) << gone;
  }
  EXPECT_FALSE(station.ComposeService("websocket").IsNull());
  EXPECT_EQ(station.global->GetEnvFile().find("KIV_SELENIUM_PROXY_NAME"), std::string::npos);
}

TEST(GlobalComposeReplicasTest, SetBeatsStoredBeatsValuesFile) {
  struct Case {
    const char *what;
    int64_t stored;   // stored ccagent count, -1 = none
    Names values;     // --set elements
    int64_t replicas; // in the compose file
    int64_t storedAfter;
    const char *logged; // "LEVEL\tmessage" expected, or nullptr
  };
  const Case cases[] = {
      {"stored count used", 3, {}, 3, 3, "INFO\tusing stored value of ccagent replicas: 3"},
      {"set beats stored",
       3,
       {"ccagent.replicas=2"},
       2,
       2,
       "DEBUG\tusing local value of ccagent replicas: 2"},
      {"nothing stored takes the values file",
       -1,
       {},
       1,
       1,
       "DEBUG\tusing local value of ccagent replicas: 1"},
      {"nothing stored takes the set value", -1, {"ccagent.replicas=4"}, 4, 4, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Station station(StationKind::Tovo, "docker", c.values);
    station.cfg.station.agents.ccagent = c.stored;
    ASSERT_TRUE(station.Configure()) << CapturedText();
    EXPECT_EQ(station.cfg.station.agents.ccagent, c.storedAfter);
    Value ccagent = station.ComposeService("ccagent");
    ASSERT_TRUE(ccagent.IsMap()) << station.global->GetComposeFile();
    const Value *deploy = ccagent.AsMap().Find("deploy");
    ASSERT_NE(deploy, nullptr);
    EXPECT_EQ(*deploy->AsMap().Find("replicas"), Value(c.replicas));
    if (c.logged != nullptr) {
      const std::string line = c.logged;
      const size_t tab = line.find('\t');
      EXPECT_TRUE(Logged(line.substr(0, tab), line.substr(tab + 1))) << CapturedText();
    }
  }
}

TEST(GlobalComposeReplicasTest, StoredZeroRemovesTheAgentAndOtherAgentsKeepTheirOwn) {
  Station station(StationKind::Tovo);
  station.cfg.station.agents.tls = 0;
  station.cfg.station.agents.fpm = 2;
  ASSERT_TRUE(station.Configure());
  EXPECT_FALSE(Contains(station.Pool(), "tls"));
  EXPECT_EQ(station.global->Services().Find("fpm")->GetReplicasValue(), 2);
  // agents without a stored count get the values file's count written back
  EXPECT_EQ(station.cfg.station.agents.jmeter5, 1);
  EXPECT_EQ(station.cfg.station.agents.websocket, 1);
}

TEST(GlobalComposeReplicasTest, StoredWebdriverCountBeyondOneIsRefused) {
  Station station(StationKind::Tovo);
  station.cfg.station.agents.webdriver = 2;
  ASSERT_TRUE(station.Configure());
  EXPECT_TRUE(Logged("ERROR", "webdriver cannot scale, replicas can only be 0 or 1"));
  EXPECT_EQ(station.global->Services().Find("webdriver")->GetReplicasValue(), 1);
  EXPECT_EQ(station.cfg.station.agents.webdriver, 2);
  // the refusal is not a failed value change of the command line
  EXPECT_TRUE(station.global->Check()) << CapturedText();
}

TEST(GlobalComposeValuesTest, RoutesChangesToTheOwningComponent) {
  Station station(StationKind::Tovo, "docker",
                  {"global.assets.keepOk=9", "networks.subnet=10.1.0.0/16", "api.image.tag=a=b",
                   "seleniumProxy.configuration.debug=true"});
  ASSERT_TRUE(station.Configure()) << CapturedText();
  EXPECT_EQ(station.global->GetValue("global.assets.keepOk"), Value(9));
  EXPECT_EQ(station.global->GetNetworks().GetValue("networks.subnet"), Value("10.1.0.0/16"));
  EXPECT_EQ(station.global->Services().Find("api")->GetValue("api.image.tag"), Value("a=b"));
  EXPECT_EQ(station.ServiceEnv("seleniumProxy", "SP_DEBUG"), "true");
  EXPECT_NE(station.global->GetEnvFile().find("KIV_KEEP_OK=9\n"), std::string::npos);
}

TEST(GlobalComposeValuesTest, RefusedChangesAreRecordedOnGlobal) {
  struct Case {
    const char *what;
    Names values;
    Names errors; // exact error messages expected
  };
  const Case cases[] = {
      {"no component of that name", {"nosuch.key=1"}, {"value nosuch.key cannot be used"}},
      {"path the component lacks",
       {"api.image.foo=1"},
       {"value api.image.foo is not configurable", "value api.image.foo cannot be used"}},
      {"refused by a checker",
       {"networks.subnet=10.1.0.0"},
       {"value networks.subnet cannot be used"}},
      {"no equals sign", {"api.image.tag"}, {"invalid flag: api.image.tag"}},
      {"nothing before the equals sign", {"=1"}, {"invalid flag: =1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Station station(StationKind::Tovo, "docker", c.values);
    station.global->AddServices();
    EXPECT_FALSE(station.global->ApplyCommandLineValues());
    for (const std::string &error : c.errors) {
      EXPECT_TRUE(Logged("ERROR", error)) << error << "\n" << CapturedText();
    }
    EXPECT_TRUE(station.global->ErrorDetected());
    EXPECT_FALSE(station.global->Check());
    EXPECT_EQ(station.global->GetComposeFile(), "");
  }
}

TEST(GlobalComposeValuesTest, ApplyStopsAtTheFirstRefusal) {
  Station station(StationKind::Tovo, "docker", {"nosuch.key=1", "api.image.tag=9"});
  station.global->AddServices();
  EXPECT_FALSE(station.global->ApplyCommandLineValues());
  EXPECT_EQ(station.global->Services().Find("api")->GetValue("api.image.tag"),
            Value("26.8.1-prod"));
}

TEST(GlobalComposeValuesTest, ChangesAfterRenderingAreRefused) {
  Station station(StationKind::Tovo);
  ASSERT_TRUE(station.Configure());
  ASSERT_TRUE(station.global->Check());
  EXPECT_FALSE(station.global->SetValue("api.image.tag", "1"));
  EXPECT_TRUE(Logged("ERROR",
                     "internal installer error: value api.image.tag cannot be changed any more - "
                     "already consumed"));
  EXPECT_TRUE(Logged("ERROR", "value api.image.tag cannot be used"));
  EXPECT_FALSE(station.global->Check());
}

TEST(GlobalComposeValuesTest, ConfigurableValuesListAndLookup) {
  Station station(StationKind::Tovo);
  station.global->AddServices();
  Names paths = station.global->GetAllConfigurableValues();
  ASSERT_GE(paths.size(), 6u);
  EXPECT_EQ(Names(paths.begin(), paths.begin() + 6),
            (Names{"global.assets.expiryStep", "global.assets.keepError", "global.assets.keepOk",
                   "global.caDirectory", "networks.ipv6", "networks.subnet"}));
  // then the pooled components by name, each one's paths sorted: the whole tail is sorted
  EXPECT_TRUE(std::is_sorted(paths.begin() + 6, paths.end()));
  size_t expected = 6;
  for (const std::string &name : station.Pool()) {
    expected += station.global->Services().Find(name)->GetConfigurableValues().size();
  }
  EXPECT_EQ(paths.size(), expected);
  for (const char *path : {"seleniumProxy.videoRecorder.image.tag", "webdriver.replicas"}) {
    EXPECT_EQ(std::count(paths.begin(), paths.end(), path), 1) << path;
  }
  EXPECT_FALSE(Contains(paths, "metricCollector")) << "not pooled on a tovo station";
  EXPECT_TRUE(station.global->IsConfigurableValue("global.caDirectory"));
  EXPECT_TRUE(station.global->IsConfigurableValue("networks.subnet"));
  EXPECT_TRUE(station.global->IsConfigurableValue("ccagent.configuration.queue.timeout"));
  EXPECT_TRUE(station.global->IsConfigurableValue("ccagent.configuration.queue"));
  EXPECT_FALSE(station.global->IsConfigurableValue("ccagent.configuration.nosuch"));
  EXPECT_FALSE(station.global->IsConfigurableValue("probe.name"));
}

TEST(GlobalComposeEnvTest, DefaultTovoEnvFileShape) {
  Station station(StationKind::Tovo);
  ASSERT_TRUE(station.Configure());
  const std::string env = station.global->GetEnvFile();
  EXPECT_EQ(env.rfind("######## GLOBAL CONF ########\n", 0), 0u) << env;
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env.back(), '\n');
  EXPECT_NE(env[env.size() - 2], '\n') << "one final line end only";
  EXPECT_EQ(env.find("\n\n\n"), std::string::npos) << env;
  for (const char *block :
       {"######## REDIS CONF ########\n", "######## NGINX CONF ########\n",
        "######## API CONF ########\n", "######## SELENIUM PROXY CONF ########\n"}) {
    size_t at = env.find(block);
    ASSERT_NE(at, std::string::npos) << block;
    EXPECT_EQ(env.substr(at - 2, 2), "\n\n") << "one blank line before " << block;
  }
  EXPECT_EQ(env.find("SYNTHETICS_"), std::string::npos);
  EXPECT_EQ(env.find("POP STATS"), std::string::npos) << "removed exporter leaves no block";
}

TEST(GlobalComposeEnvTest, SyntheticsStationBlocksAndCertificateLifetime) {
  Station station(StationKind::Synthetics);
  ASSERT_TRUE(station.Configure());
  ASSERT_TRUE(station.global->Check()) << CapturedText();
  const std::string env = station.global->GetEnvFile();
  EXPECT_NE(env.find("\n\n######## CERT REFRESHER ########\n"
                     "SYNTHETICS_CERTS_MOUNT_PATH=/opt/kiv/identity\n"
                     "SYNTHETICS_CA_PATH=/opt/kiv/identity/ca.pem\n"),
            std::string::npos)
      << env;
  EXPECT_EQ(env.find("\n\n\n"), std::string::npos) << env;
  EXPECT_EQ(station.ServiceEnv("certRefresher", "TTL_SECONDS"), "31400000");
}

TEST(GlobalComposeFilesTest, RefusedValueLeavesComposeEmptyAndNothingIsWritten) {
  kiv::testing::TempDir dir;
  Station station(StationKind::Tovo, "docker", {"nosuch.key=1"});
  station.cfg.application.installationPath = dir.path().string();
  kiv::testing::WriteFile(dir / "docker-compose.yaml", "previous");
  station.global->AddServices();
  EXPECT_FALSE(station.global->ApplyCommandLineValues());
  EXPECT_FALSE(station.global->DumpComposeFile());
  EXPECT_TRUE(Logged("ERROR", "not writing empty compose file")) << CapturedText();
  EXPECT_EQ(kiv::testing::ReadFile(dir / "docker-compose.yaml"), "previous");
}

using kiv::testing::ModeOf;

TEST(GlobalComposeFilesTest, WritesTheThreeFilesWithTheirModes) {
  kiv::testing::TempDir dir;
  const auto install = dir / "kiv";
  mode_t old = ::umask(0); // as the program runs
  Station station(StationKind::Tovo);
  station.cfg.application.installationPath = install.string();
  ASSERT_TRUE(station.Configure());
  ASSERT_TRUE(station.global->DumpComposeFile()) << CapturedText();
  ASSERT_TRUE(station.global->DumpEnvFile()) << CapturedText();
  EXPECT_EQ(ModeOf(install), 0751u);

  // the browsers directory is prepared by the flow; without it the file cannot be written
  EXPECT_FALSE(station.global->DumpBrowsersFile());
  std::filesystem::create_directory(install / "seleniumProxy");
  ASSERT_TRUE(station.global->DumpBrowsersFile()) << CapturedText();
  ::umask(old);

  EXPECT_EQ(ModeOf(install / "docker-compose.yaml"), 0640u);
  EXPECT_EQ(ModeOf(install / ".env"), 0640u);
  EXPECT_EQ(ModeOf(install / "seleniumProxy/browsers.json"), 0644u);
  EXPECT_EQ(kiv::testing::ReadFile(install / "docker-compose.yaml"),
            station.global->GetComposeFile());
  EXPECT_EQ(kiv::testing::ReadFile(install / ".env"), station.global->GetEnvFile());
  EXPECT_EQ(kiv::testing::ReadFile(install / "seleniumProxy/browsers.json"),
            station.global->GetBrowsersFile());
  EXPECT_TRUE(
      Logged("DEBUG", "compose file written to " + (install / "docker-compose.yaml").string()));
}

TEST(GlobalComposeFilesTest, WritingIntoADirectoryGivesTheInstallsFilesAndLeavesItAlone) {
  kiv::testing::TempDir dir;
  const auto install = dir / "kiv";
  const auto render = dir / "render/out";
  mode_t old = ::umask(0);
  Station station(StationKind::Tovo);
  station.cfg.application.installationPath = install.string();
  ASSERT_TRUE(station.Configure());
  std::filesystem::create_directories(render);
  std::string why;
  const auto into = kiv::host::OpenDirectory::Open(render.string(), &why);
  ASSERT_TRUE(into.Valid()) << why;
  ASSERT_TRUE(station.global->DumpFilesInto(into)) << CapturedText();
  ::umask(old);

  EXPECT_FALSE(std::filesystem::exists(install));
  EXPECT_EQ(ModeOf(render / "docker-compose.yaml"), 0640u);
  EXPECT_EQ(ModeOf(render / ".env"), 0640u);
  EXPECT_EQ(ModeOf(render / "seleniumProxy/browsers.json"), 0644u);
  // The installation path shows in the files (volumes), never the directory written to.
  const std::string compose = kiv::testing::ReadFile(render / "docker-compose.yaml");
  EXPECT_EQ(compose, station.global->GetComposeFile());
  EXPECT_NE(compose.find(install.string()), std::string::npos);
  EXPECT_EQ(compose.find(render.string()), std::string::npos);
  EXPECT_EQ(kiv::testing::ReadFile(render / ".env"), station.global->GetEnvFile());
  EXPECT_EQ(kiv::testing::ReadFile(render / "seleniumProxy/browsers.json"),
            station.global->GetBrowsersFile());
}

TEST(GlobalComposeFilesTest, ReplacingKeepsAnExistingFilesMode) {
  kiv::testing::TempDir dir;
  Station station(StationKind::Tovo);
  station.cfg.application.installationPath = dir.path().string();
  kiv::testing::WriteFile(dir / ".env", "old content that is longer than nothing\n");
  ASSERT_EQ(::chmod((dir / ".env").c_str(), 0600), 0);
  ASSERT_TRUE(station.Configure());
  ASSERT_TRUE(station.global->DumpEnvFile());
  EXPECT_EQ(ModeOf(dir / ".env"), 0600u);
  EXPECT_EQ(kiv::testing::ReadFile(dir / ".env"), station.global->GetEnvFile());
}

TEST(GlobalComposeFilesTest, UnwritableTargetIsReported) {
  kiv::testing::TempDir dir;
  Station station(StationKind::Tovo);
  station.cfg.application.installationPath = dir.path().string();
  station.cfg.application.envFileName = "missing-dir/.env";
  ASSERT_TRUE(station.Configure());
  EXPECT_FALSE(station.global->DumpEnvFile());
  bool reported = false;
  for (const std::string &line : kiv::log::Get().Captured()) {
    reported = reported || line.rfind("ERROR\tenv file not saved: ", 0) == 0;
  }
  EXPECT_TRUE(reported) << CapturedText();
}

TEST(GlobalComposeBrowsersTest, CatalogueFollowsTheRegistry) {
  Station station(StationKind::Tovo);
  const std::string json = station.global->GetBrowsersFile();
  EXPECT_NE(
      json.find(R"("image": "registry.example/selenium-proxy/browsers/firefox:156.0-25.10.11.2")"),
      std::string::npos)
      << json;
  EXPECT_LT(json.find("\"firefox\""), json.find("\"chrome\""));
  EXPECT_EQ(json.find("\"mem\""), std::string::npos);
  EXPECT_EQ(json.back(), '}');
  EXPECT_EQ(station.global->GetBrowsers().GetAllImages(),
            (Names{"registry.example/selenium-proxy/browsers/firefox:156.0-25.10.11.2",
                   "registry.example/selenium-proxy/browsers/chrome:154.0-25.10.11.1"}));
}

TEST(GlobalComposeBrowsersTest, RegistryBreakingTheJsonFailsTheCheck) {
  Station station(StationKind::Tovo);
  station.cfg.kiv.registry = "bad\"registry";
  station.Build();
  EXPECT_TRUE(Logged("ERROR", "cannot parse browsers.json file"));
  ASSERT_TRUE(station.Configure());
  EXPECT_FALSE(station.global->Check());
  EXPECT_TRUE(Logged("ERROR", "cannot load browsers"));
  EXPECT_EQ(station.global->GetBrowsersFile(), "");
}

TEST(GlobalComposeTest, MissingConfigurationGivesNoAssembly) {
  kiv::testing::InstallCapturingLogger();
  EXPECT_EQ(GlobalCompose::Global(nullptr, nullptr), nullptr);
  EXPECT_TRUE(Logged("ERROR", "cannot load configuration"));
}

TEST(GlobalComposeTest, FailingComponentFailsTheCheck) {
  // a whole sub-tree replaced by text no longer renders the image entry
  Station station(StationKind::Tovo, "docker", {"ccagent.image=broken"});
  ASSERT_TRUE(station.Configure()) << CapturedText();
  EXPECT_FALSE(station.global->Check());
  EXPECT_TRUE(station.global->ErrorDetected());
  EXPECT_TRUE(station.ComposeService("ccagent").IsNull());
  EXPECT_FALSE(Contains(station.global->GetAllImages(), "ccagent"));
}

} // namespace
} // namespace kiv::compose::testing

namespace kiv::compose::testing {
namespace {

// Every service that gets the proxy login must carry it through YAML quoting and the compose
// tool's "$$" handling unchanged, whatever characters the password holds.
TEST(GlobalComposeProxy, EveryServiceCarriesTheLoginUnchanged) {
  Station station(StationKind::Synthetics);
  station.cfg.network.proxy.host = "proxy.local";
  station.cfg.network.proxy.port = "3128";
  station.cfg.network.proxy.username = "dom\\user'x";
  station.cfg.network.proxy.password = "p\"a$HOME s\\n'q";
  ASSERT_TRUE(station.Configure()) << CapturedText();
  Value tree = station.ComposeTree();
  ASSERT_TRUE(tree.IsMap()) << station.global->GetComposeFile();
  int withProxy = 0;
  for (const auto &name : tree.AsMap().Find("services")->AsMap().Keys()) {
    auto password = station.ServiceEnv(name, "KIV_PROXY_PASSWORD");
    if (!password) {
      continue;
    }
    ++withProxy;
    EXPECT_EQ(*password, "p\"a$$HOME s\\n'q") << name;
    EXPECT_EQ(station.ServiceEnv(name, "KIV_PROXY_USER").value_or(""), "dom\\user'x") << name;
  }
  EXPECT_GE(withProxy, 10);
}

// Text that comes from the proxy setting or the control plane (location, tunnel id) must reach
// the containers as it is: a quote, a line break or a "$" in it must neither break the compose
// file, nor add keys to it, nor be replaced by the compose tool.
TEST(GlobalComposeOutsideText, ReachesTheContainersUnchanged) {
  const std::string hostile = "O'Hare \"$HOME\" \\x\n  privileged: true";
  const std::string written = "O'Hare \"$$HOME\" \\x\n  privileged: true";
  Station station(StationKind::Synthetics);
  station.cfg.network.proxy.url = "http://u:pa$HOME@proxy.local:3128";
  station.cfg.station.locationName = hostile;
  station.cfg.station.locationId = hostile;
  station.cfg.station.tunnelId = hostile;
  ASSERT_TRUE(station.Configure()) << CapturedText();
  ASSERT_TRUE(station.global->Check()) << CapturedText();
  Value tree = station.ComposeTree();
  ASSERT_TRUE(tree.IsMap()) << station.global->GetComposeFile();

  struct {
    const char *service;
    const char *variable;
    std::string want;
  } cases[] = {
      {"tls", "HTTPS_PROXY", "http://u:pa$$HOME@proxy.local:3128"},
      {"tls", "HTTP_PROXY", "http://u:pa$$HOME@proxy.local:3128"},
      {"websocket", "HTTPS_PROXY", "http://u:pa$$HOME@proxy.local:3128"},
      {"websocket", "HTTP_PROXY", "http://u:pa$$HOME@proxy.local:3128"},
      {"optunnel", "KIV_TUNNEL_ID", written},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(station.ServiceEnv(c.service, c.variable).value_or("<absent>"), c.want)
        << c.service << " " << c.variable;
  }
  for (const std::string &name : kSynthetics) {
    EXPECT_EQ(station.ServiceEnv(name, "LOCATION_NAME").value_or("<absent>"), written) << name;
    EXPECT_EQ(station.ServiceEnv(name, "LOCATION_ID").value_or("<absent>"), written) << name;
  }
  for (const auto &name : tree.AsMap().Find("services")->AsMap().Keys()) {
    EXPECT_TRUE(station.ComposeService(name).AsMap().Find("privileged") == nullptr) << name;
  }
}

} // namespace
} // namespace kiv::compose::testing
