#include "cmd/status.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::cmd {
namespace {

using engine::ContainerReport;
using engine::StationReport;

ContainerReport Container(const std::string &component, const std::string &state,
                          const std::string &health = "") {
  return ContainerReport{
      "kiv-" + component + "-1", component, "127.0.0.2/kiv/" + component + ":1", state, health, 0};
}

class StatusTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    cfg.general.Installed = true;
    cfg.type.engine = "docker";
    cfg.savedVersion = "26.12.0";
    cfg.station.id = "station-0001";
    cfg.station.token = "station-0001-secret-token-part";
    cfg.network.proxy.password = "proxy-pass-xyz";
    cfg.InstallationValues = {"popstats.token=gw-token-abc", "ccagent.configuration.maxWorkers=7"};
  }
  std::string Run(const StationReport &report) {
    std::ostringstream out;
    runStatusWith(out, cfg, report);
    return out.str();
  }
  config::Configuration cfg;
};

TEST_F(StatusTest, ExitStatusFollowsEveryContainersStateAndHealth) {
  struct Case {
    const char *name;
    StationReport report;
    bool healthy;
  };
  const Case cases[] = {
      {"all running, health checks passing",
       {{}, {Container("redis", "running", "healthy"), Container("api", "running")}, true},
       true},
      {"one killed",
       {{}, {Container("redis", "running"), Container("api", "exited")}, true},
       false},
      {"one unhealthy", {{}, {Container("redis", "running", "unhealthy")}, true}, false},
      {"health check still starting",
       {{}, {Container("redis", "running", "starting")}, true},
       false},
      {"stopped station: no container", {{}, {}, true}, false},
      {"engine not readable", {{}, {Container("redis", "running")}, false}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::InstallCapturingLogger();
    cfg.StatusJson = true;
    const auto doc = nlohmann::json::parse(Run(c.report));
    EXPECT_EQ(c.healthy, doc["healthy"].get<bool>());
    EXPECT_EQ(c.healthy, StationHealthy(c.report));
    // Only the engine's own failure is logged by the engine, never twice here.
    EXPECT_EQ(c.healthy || !c.report.ok, log::Get().IsSuccess()) << kiv::testing::CapturedText();
  }
}

TEST(ExpectedContainersTest, CountsEveryServiceTimesItsReplicas) {
  struct Case {
    const char *name;
    const char *file;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"one each without deploy", "services:\n  redis:\n    image: r\n  api:\n    image: a\n", 2},
      {"replicas counted, zero runs none",
       "services:\n  tls:\n    deploy:\n      replicas: 2\n  webdriver:\n    deploy:\n"
       "      replicas: 0\n  api: {}\nvolumes:\n  data: {}\n",
       3},
      {"no services", "volumes:\n  data: {}\n", std::nullopt},
      {"not YAML", "services: [\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.want, ExpectedContainers(c.file)) << c.name;
  }
}

// A container removed altogether is not in the engine's listing: the compose file's count
// tells it is missing.
TEST_F(StatusTest, FewerContainersThanTheComposeFileAsksForFail) {
  const StationReport report{
      {}, {Container("redis", "running"), Container("api", "running")}, true};
  struct Case {
    int64_t expected;
    bool healthy;
  };
  for (const Case &c : {Case{0, true}, Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.expected);
    kiv::testing::InstallCapturingLogger();
    cfg.StatusJson = true;
    std::ostringstream out;
    runStatusWith(out, cfg, report, c.expected);
    const auto doc = nlohmann::json::parse(out.str());
    EXPECT_EQ(c.healthy, doc["healthy"].get<bool>());
    EXPECT_EQ(c.healthy, log::Get().IsSuccess());
    EXPECT_EQ(c.expected > 0, doc.contains("expectedContainers"));
  }
  EXPECT_TRUE(
      kiv::testing::Logged("ERROR", "1 of 3 station containers not running or not healthy"));
}

TEST_F(StatusTest, JsonHoldsTheInstallationEngineAndContainers) {
  cfg.StatusJson = true;
  cfg.type.synthetics = true;
  StationReport report{
      {{"engine", "20.10.24"}, {"api", "1.41"}}, {Container("redis", "running", "healthy")}, true};
  report.containers[0].restarts = 3;
  const auto doc = nlohmann::json::parse(Run(report));
  EXPECT_TRUE(doc["installed"].get<bool>());
  const auto &inst = doc["installation"];
  EXPECT_EQ("26.12.0", inst["version"]);
  EXPECT_EQ("docker", inst["engine"]);
  EXPECT_TRUE(inst["kiv"].get<bool>());
  EXPECT_TRUE(inst["synthetics"].get<bool>());
  EXPECT_FALSE(inst["public"].get<bool>());
  EXPECT_EQ("station-0001", inst["stationId"]);
  EXPECT_EQ(2u, inst["values"].size());
  EXPECT_EQ("ccagent.configuration.maxWorkers=7", inst["values"][1]);
  EXPECT_EQ("docker", doc["engine"]["kind"]);
  EXPECT_TRUE(doc["engine"]["reachable"].get<bool>());
  EXPECT_EQ("1.41", doc["engine"]["versions"]["api"]);
  ASSERT_EQ(1u, doc["containers"].size());
  const auto &c = doc["containers"][0];
  EXPECT_EQ("kiv-redis-1", c["name"]);
  EXPECT_EQ("redis", c["component"]);
  EXPECT_EQ("127.0.0.2/kiv/redis:1", c["image"]);
  EXPECT_EQ("running", c["state"]);
  EXPECT_EQ("healthy", c["health"]);
  EXPECT_EQ(3, c["restarts"]);
}

TEST_F(StatusTest, NoInstallationFailsAndSaysSoInBothForms) {
  cfg = config::Configuration{};
  for (bool json : {true, false}) {
    kiv::testing::InstallCapturingLogger();
    cfg.StatusJson = json;
    const std::string out = Run(StationReport{});
    if (json) {
      const auto doc = nlohmann::json::parse(out);
      EXPECT_FALSE(doc["installed"].get<bool>());
      EXPECT_FALSE(doc["healthy"].get<bool>());
      EXPECT_TRUE(doc["installation"].empty());
    } else {
      EXPECT_NE(out.find("installed: no\n"), std::string::npos) << out;
    }
    EXPECT_TRUE(kiv::testing::Logged(
        "ERROR", "installation not found, please run either install or update command"));
  }
}

TEST_F(StatusTest, NoSecretInEitherForm) {
  const StationReport report{{}, {Container("api", "running")}, true};
  for (bool json : {true, false}) {
    cfg.StatusJson = json;
    const std::string out = Run(report);
    for (const char *secret : {"gw-token-abc", "secret-token-part", "proxy-pass-xyz"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
    }
    EXPECT_NE(out.find("popstats.token="), std::string::npos) << out;
  }
}

// A proxy password can be anything, also what a JSON document is made of: the document stays
// valid JSON with its numbers and literals whole, and a secret is masked in its escaped form too.
TEST_F(StatusTest, JsonStaysValidWhateverThePasswordIs) {
  cfg.StatusJson = true;
  cfg.InstallationValues.push_back("popstats.url=https://u:url-pw-42@stats.example");
  StationReport report{{}, {Container("api", "running")}, true};
  report.containers[0].restarts = 1;
  for (const std::string password : {"1", "true", "e", "a\"b\\c"}) {
    SCOPED_TRACE(password);
    cfg.network.proxy.password = password;
    const std::string out = Run(report);
    const auto doc = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << out;
    EXPECT_EQ(1, doc["containers"][0]["restarts"]);
    EXPECT_TRUE(doc["installed"].get<bool>());
    EXPECT_EQ(out.find("a\\\"b"), std::string::npos) << out;
    EXPECT_EQ(out.find("url-pw-42"), std::string::npos) << out;
    EXPECT_NE(out.find("popstats.url=https://u:*****@stats."), std::string::npos) << out;
  }
}

TEST(StatusJsonTest, UnreadableInstallationIsOneDocumentWithTheReason) {
  const auto doc = nlohmann::json::parse(UnreadableStatusJson("cannot parse \"x\""));
  EXPECT_FALSE(doc["installed"].get<bool>());
  EXPECT_FALSE(doc["readable"].get<bool>());
  EXPECT_EQ("cannot parse \"x\"", doc["error"]);
}

TEST_F(StatusTest, TextListsEveryContainer) {
  const std::string out =
      Run(StationReport{{{"engine", "20.10.24"}},
                        {Container("redis", "running", "healthy"), Container("api", "exited")},
                        true});
  EXPECT_NE(out.find("engine: docker, engine 20.10.24\n"), std::string::npos) << out;
  EXPECT_NE(out.find("redis"), std::string::npos) << out;
  EXPECT_NE(out.find("kiv-api-1"), std::string::npos) << out;
  EXPECT_NE(out.find("exited"), std::string::npos) << out;
  EXPECT_TRUE(
      kiv::testing::Logged("ERROR", "1 of 2 station containers not running or not healthy"));
}

// How the last install or update ended is in both forms, its conclusion masked; an update that
// put the previous station back says so.
TEST_F(StatusTest, LastRunIsShownInBothForms) {
  const StationReport report{{}, {Container("api", "running")}, true};
  LastRun run{"2026-12-17T10:00:00.000+00:00", "update", false, true,
              "the update failed and the previous station runs again: proxy-pass-xyz"};
  std::ostringstream text;
  PrintStatus(text, cfg, report, 0, run);
  EXPECT_NE(text.str().find("last run: update at 2026-12-17T10:00:00.000+00:00, failed, the "
                            "previous station was put back (the update failed and the previous "
                            "station runs again: "),
            std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().find("proxy-pass-xyz"), std::string::npos);

  auto doc = nlohmann::json::parse(StatusJson(cfg, report, 0, run));
  EXPECT_EQ(doc["lastRun"]["command"], "update");
  EXPECT_EQ(doc["lastRun"]["success"], false);
  EXPECT_EQ(doc["lastRun"]["rolledBack"], true);
  EXPECT_EQ(doc["lastRun"]["time"], "2026-12-17T10:00:00.000+00:00");
  EXPECT_EQ(doc["lastRun"]["conclusion"].get<std::string>().find("proxy-pass-xyz"),
            std::string::npos);
  // Without a record (an installation older than the record) the member is absent.
  EXPECT_FALSE(nlohmann::json::parse(StatusJson(cfg, report)).contains("lastRun"));
}

// The record survives its own file: written and read back the same, and a damaged or foreign
// file is no record at all.
TEST(LastRunTest, WrittenRecordReadsBack) {
  kiv::testing::InstallCapturingLogger();
  kiv::testing::TempDir dir;
  config::Configuration cfg;
  cfg.application.installationPath = dir.path().string();
  EXPECT_FALSE(ReadLastRun(cfg).has_value());
  const LastRun run{"2026-12-17T10:00:00.000+00:00", "install", true, false, ""};
  ASSERT_TRUE(WriteLastRun(cfg, run));
  auto back = ReadLastRun(cfg);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(LastRunJson(*back), LastRunJson(run));
  kiv::testing::WriteFile(dir / "last-run.json", "{\"time\": ");
  EXPECT_FALSE(ReadLastRun(cfg).has_value());
}

} // namespace
} // namespace kiv::cmd
