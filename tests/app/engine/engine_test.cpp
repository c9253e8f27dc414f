#include "app/engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>

#include "fake_backend.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::engine {
namespace {

using kiv::testing::Logged;
using testing::FakeBackend;

NameList Names(std::vector<std::string> names) {
  return NameList{std::move(names), true};
}
const NameList kFailed{{}, false};

/// Records what the facade asked of the daemon configuration handler.
class FakeConfig : public EngineConfigInterface {
public:
  bool load = true;
  bool changes = false;
  bool dump = true;
  bool restore = true;
  std::vector<std::string> calls;

  bool Dump() override {
    calls.push_back("Dump");
    return dump;
  }
  bool IsChanged() const override { return changes; }
  bool Load() override {
    calls.push_back("Load");
    return load;
  }
  bool Restore() override {
    calls.push_back("Restore");
    return restore;
  }
  void UpdateEngineProxy(const std::string &url) override {
    calls.push_back("Proxy " + url);
    proxy = url;
  }
  std::vector<std::pair<std::string, std::string>> Settings() const override {
    return {{"log-driver", "syslog"}, {"HTTP_PROXY", proxy}};
  }
  std::string proxy;
  void UpdateSelinuxLabeling() override { calls.push_back("Selinux"); }
  void UseSyslog() override { calls.push_back("Syslog"); }
  bool HasIpv6AddressPool() override {
    calls.push_back("HasIpv6AddressPool");
    return ipv6Pool;
  }
  bool ipv6Pool = false;
};

class EngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    cfg.application.installationPath = dir.path().string();
    cfg.type.engine = "docker";
    cfg.kiv.registry = "registry.example";
    auto config = std::make_unique<FakeConfig>();
    conf = config.get();
    EngineHost host;
    host.sleep = [this](std::chrono::seconds s) { sleeps.push_back(static_cast<int>(s.count())); };
    host.hasSyslog = [this] { return syslogPresent; };
    engine = std::make_unique<Engine>(cfg, &backend, std::move(config), host);
  }

  kiv::testing::TempDir dir;
  config::Configuration cfg;
  FakeBackend backend;
  FakeConfig *conf = nullptr;
  std::vector<int> sleeps;
  bool syslogPresent = true;
  std::unique_ptr<Engine> engine;
};

TEST_F(EngineTest, CheckNeedsABackend) {
  EXPECT_TRUE(engine->Check());
  engine->SetBackend(nullptr, std::make_unique<FakeConfig>());
  EXPECT_FALSE(engine->Check());
}

// A backend that failed to load (a malformed DOCKER_HOST, a missing Podman socket) leaves the
// facade without one; callers that skip Check must get a failure, not a crash.
TEST_F(EngineTest, EveryOperationFailsWithoutABackend) {
  kiv::testing::WriteFile(dir / "docker-compose.yaml", "services: {}\n");
  auto config = std::make_unique<FakeConfig>();
  FakeConfig *untouched = config.get();
  config->changes = true;
  engine->SetBackend(nullptr, std::move(config));
  auto ctx = Context::Background();
  struct Case {
    const char *operation;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"start the station", [&] { return engine->Start(); }},
      {"stop the station", [&] { return engine->Stop(); }},
      {"remove the station containers",
       [&] { return engine->ExplicitlyStopAndRemoveAllContainers(); }},
      {"stop the station containers", [&] { return engine->StopAllContainers(ctx); }},
      {"kill the station containers", [&] { return engine->KillAllContainers(ctx); }},
      {"wait for the station containers",
       [&] { return engine->WaitForAllContainersToFinish(ctx); }},
      {"remove the station containers", [&] { return engine->RemoveAllContainers(ctx); }},
      {"pull images", [&] { return engine->PullAllImages({"registry.example/kiv/a:1"}); }},
      {"pull images", [&] { return engine->PullAllImages({}); }},
      {"reconfigure the engine", [&] { return engine->ReconfigureEngine(); }},
      {"delete the station volumes", [&] { return engine->DeleteAllVolumes(); }},
      {"delete obsolete images",
       [&] { return engine->DeleteUnusedImages("registry.example", {}); }},
      {"list local images", [&] { return engine->LocalImageExists("registry.example/kiv/a:1"); }},
      {"list the station containers",
       [&] {
         auto listed = engine->GetRunningContainersByTag("");
         EXPECT_TRUE(listed.names.empty());
         return listed.ok;
       }},
      {"install the systemd service", [&] { return engine->InstallSystemdService(); }},
      {"uninstall the systemd service", [&] { return engine->UninstallSystemdService(); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.operation);
    kiv::testing::InstallCapturingLogger();
    EXPECT_FALSE(c.call());
    EXPECT_TRUE(Logged("ERROR", std::string("cannot ") + c.operation +
                                    ": the docker engine is not available"))
        << kiv::testing::CapturedText();
  }
  // The daemon configuration is not rewritten when the engine cannot be restarted to read it.
  EXPECT_TRUE(untouched->calls.empty());
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(EngineTest, StartBringsTheProjectUpAndCountsContainers) {
  backend.running = {Names({}), Names({"/kiv-redis-1"})};
  EXPECT_TRUE(engine->Start());
  EXPECT_FALSE(backend.Called("RunComposeDown"));
  EXPECT_TRUE(backend.Called("RunComposeUp"));
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(Logged("INFO", "running 1 containers"));
}

TEST_F(EngineTest, StartTakesRunningContainersDownFirst) {
  backend.running = {Names({"/old-1"}), Names({"/kiv-redis-1", "/kiv-api-1"})};
  EXPECT_TRUE(engine->Start());
  std::vector<std::string> want = {"GetContainers running", "RunComposeDown", "RunComposeUp",
                                   "GetContainers running"};
  EXPECT_EQ(backend.calls, want);
  EXPECT_TRUE(Logged("INFO", "running 2 containers"));
}

TEST_F(EngineTest, StartRechecksFiveTimesThenFailsWhenNothingRuns) {
  EXPECT_FALSE(engine->Start());
  EXPECT_EQ(sleeps, std::vector<int>(5, 3));
  EXPECT_EQ(backend.Count("GetContainers running"), 7);
  EXPECT_TRUE(Logged("ERROR", "no containers running"));
}

TEST_F(EngineTest, StartStopsAtTheFirstFailure) {
  struct Case {
    const char *name;
    std::deque<NameList> running;
    bool down;
    bool up;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"listing fails", {kFailed}, true, true, {"GetContainers running"}},
      {"down fails", {Names({"/a"})}, false, true, {"GetContainers running", "RunComposeDown"}},
      {"up fails", {Names({})}, true, false, {"GetContainers running", "RunComposeUp"}},
      {"second listing fails",
       {Names({}), kFailed},
       true,
       true,
       {"GetContainers running", "RunComposeUp", "GetContainers running"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    backend.calls.clear();
    backend.running = c.running;
    backend.composeDown = c.down;
    backend.composeUp = c.up;
    EXPECT_FALSE(engine->Start());
    EXPECT_EQ(backend.calls, c.calls);
  }
  // The backends only warn about a failed down; the start it blocks is a failure.
  EXPECT_TRUE(Logged("ERROR", "cannot take the running station down before starting it"));
}

TEST_F(EngineTest, StopWithoutComposeFileLeavesTheBackendAlone) {
  EXPECT_FALSE(engine->Stop());
  EXPECT_TRUE(backend.calls.empty());
  EXPECT_TRUE(Logged("INFO", "no compose file exists, skipping the compose stop"));
}

TEST_F(EngineTest, StopReportsComposeResultAndLeftovers) {
  kiv::testing::WriteFile(dir / "docker-compose.yaml", "services: {}\n");
  struct Case {
    const char *name;
    bool down;
    NameList running;
    bool want;
    const char *warning;
  };
  const Case cases[] = {
      {"clean", true, Names({}), true, nullptr},
      {"down failed, nothing left", false, Names({}), false,
       "cannot cleanly stop containers using the compose file"},
      {"containers left", true, Names({"/a", "/b"}), false,
       "after compose down 2 containers are running: [/a, /b]"},
      {"listing fails", true, kFailed, false, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::InstallCapturingLogger();
    backend.composeDown = c.down;
    backend.running = {c.running};
    EXPECT_EQ(engine->Stop(), c.want);
    if (c.warning) {
      EXPECT_TRUE(Logged("WARN", c.warning)) << kiv::testing::CapturedText();
    }
  }
}

TEST_F(EngineTest, ExplicitStopWithNothingToDoSucceedsWithoutRestart) {
  EXPECT_TRUE(engine->ExplicitlyStopAndRemoveAllContainers());
  EXPECT_FALSE(backend.Called("Restart"));
  EXPECT_EQ(backend.Count("RemoveNetwork kiv-checkpoint"), 1);
}

TEST_F(EngineTest, ExplicitStopRunsEveryStepOnTheSurvivors) {
  backend.running = {Names({"/a", "/b"}), Names({"/b"}), Names({"/b"})};
  backend.all = {Names({"/a", "/b"}), Names({})};
  backend.failing = {"/a"}; // stopping /a fails, /b is still attempted
  EXPECT_FALSE(engine->ExplicitlyStopAndRemoveAllContainers());
  std::vector<std::string> want = {
      "GetContainers running",       "StopContainer /a",  "StopContainer /b",
      "GetContainers running",       "KillContainer /b",  "GetContainers running",
      "WaitForContainerToFinish /b", "GetContainers all", "RemoveContainer /a",
      "RemoveContainer /b",          "GetContainers all", "RemoveNetwork kiv-checkpoint"};
  EXPECT_EQ(backend.calls, want);
  EXPECT_EQ(sleeps, std::vector<int>{0});
}

TEST_F(EngineTest, RemoveAllContainersGivesUpAfterThreePasses) {
  backend.all = {Names({"/stuck"})};
  EXPECT_FALSE(engine->RemoveAllContainers(Context::Background()));
  EXPECT_EQ(backend.Count("RemoveContainer /stuck"), 3);
  EXPECT_EQ(sleeps, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(Logged("ERROR", "could not remove all containers: /stuck"));
}

TEST_F(EngineTest, StuckNetworkRestartsTheEngineOnce) {
  backend.removeNetwork = {false};
  EXPECT_FALSE(engine->ExplicitlyStopAndRemoveAllContainers());
  EXPECT_EQ(backend.Count("RemoveNetwork"), 4);
  EXPECT_EQ(backend.Count("Restart"), 1);
  EXPECT_EQ(sleeps, (std::vector<int>{1, 1}));
  EXPECT_TRUE(Logged("WARN", "restarting the container engine to clear the stuck station network"));
  EXPECT_TRUE(Logged("WARN", "cannot remove the station network kiv-checkpoint after 2 attempts"));
}

TEST_F(EngineTest, NetworkFreedByTheRestartCountsAsSuccess) {
  backend.removeNetwork = {false, false, true};
  EXPECT_TRUE(engine->ExplicitlyStopAndRemoveAllContainers());
  EXPECT_EQ(backend.Count("Restart"), 1);

  backend.calls.clear();
  backend.removeNetwork = {false};
  backend.restart = {false};
  EXPECT_FALSE(engine->ExplicitlyStopAndRemoveAllContainers());
  EXPECT_EQ(backend.Count("RemoveNetwork"), 2);
}

TEST_F(EngineTest, PullAllImagesPullsOwnAndChecksForeignImages) {
  backend.images = Names({"docker.io/library/nginx:1"});
  backend.pullErrors["registry.example/kiv/b:1"] = "unauthorized: authentication required";
  std::vector<std::string> images = {"registry.example/kiv/a:1", "registry.example/kiv/b:1",
                                     "docker.io/library/nginx:1", "docker.io/library/gone:2"};
  EXPECT_FALSE(engine->PullAllImages(images));
  EXPECT_TRUE(backend.Called("PullImage registry.example/kiv/a:1"));
  EXPECT_TRUE(backend.Called("PullImage registry.example/kiv/b:1"));
  EXPECT_EQ(backend.Count("PullImage docker.io"), 0);
  EXPECT_TRUE(Logged("ERROR", "cannot download image registry.example/kiv/b:1: "
                              "unauthorized: authentication required"));
  EXPECT_TRUE(Logged("ERROR", "foreign image docker.io/library/gone:2 is not pulled"));
  EXPECT_FALSE(Logged("ERROR", "foreign image docker.io/library/nginx:1 is not pulled"));
  EXPECT_TRUE(Logged("DEBUG", "successfully pulled image registry.example/kiv/a:1"));
}

TEST_F(EngineTest, PullAllImagesEdgeLists) {
  EXPECT_TRUE(engine->PullAllImages({}));
  EXPECT_TRUE(Logged("INFO", "\u2794  0 images left to pull"));
  EXPECT_TRUE(backend.calls.empty());

  cfg.kiv.registry = "";
  EXPECT_TRUE(engine->PullAllImages({"anything/x:1", "docker.io/y:2"}));
  EXPECT_EQ(backend.Count("PullImage"), 2);
  EXPECT_TRUE(Logged("INFO", "\u2794 all images pulled"));
}

/// Holds every pull until all of them are in flight at once.
class GatheringBackend : public FakeBackend {
public:
  explicit GatheringBackend(int expected) : expected_(expected) {}
  std::optional<std::string> PullImage(const Context &ctx, const std::string &image) override {
    std::unique_lock lock(m_);
    ++inFlight_;
    most_ = std::max(most_, inFlight_);
    cv_.notify_all();
    // The bound only keeps a sequential implementation from hanging the test.
    cv_.wait_for(lock, std::chrono::seconds(20), [this] { return most_ >= expected_; });
    --inFlight_;
    lock.unlock();
    return FakeBackend::PullImage(ctx, image);
  }
  int most() const { return most_; }

private:
  std::mutex m_;
  std::condition_variable cv_;
  int expected_;
  int inFlight_ = 0;
  int most_ = 0;
};

TEST_F(EngineTest, PullAllImagesRunsEveryPullAtTheSameTime) {
  GatheringBackend gathering(12);
  engine->SetBackend(&gathering, std::make_unique<FakeConfig>());
  std::vector<std::string> images;
  for (int i = 0; i < 12; ++i) {
    images.push_back("registry.example/kiv/img" + std::to_string(i) + ":1");
  }
  EXPECT_TRUE(engine->PullAllImages(images));
  EXPECT_EQ(gathering.most(), 12);
  EXPECT_EQ(gathering.Count("PullImage"), 12);
}

TEST_F(EngineTest, DeleteUnusedImagesKeepsNeededAndForeignImages) {
  struct Case {
    const char *registry;
    std::vector<std::string> images;
    std::vector<std::string> needed;
    std::vector<std::string> deleted;
  };
  const Case cases[] = {
      {"127.0.0.2",
       {"127.0.0.2/kiv/api:1", "127.0.0.2/kiv/api:2", "busybox:latest"},
       {"127.0.0.2/kiv/api:2"},
       {"127.0.0.2/kiv/api:1"}},
      // A registry with a port: the tag is what follows the last ":" after the last "/".
      {"127.0.0.1:5000",
       {"127.0.0.1:5000/kiv/api:1", "127.0.0.1:5000/kiv/redis:7", "127.0.0.2/kiv/api:1"},
       {"127.0.0.1:5000/kiv/redis:7"},
       {"127.0.0.1:5000/kiv/api:1"}},
      {"127.0.0.2",
       {"127.0.0.2/kiv/a:1", "127.0.0.2/kiv/b:1"},
       {},
       {"127.0.0.2/kiv/a:1", "127.0.0.2/kiv/b:1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.registry);
    backend.calls.clear();
    backend.images = Names(c.images);
    EXPECT_TRUE(engine->DeleteUnusedImages(c.registry, c.needed));
    std::vector<std::string> deleted;
    for (const auto &call : backend.calls) {
      if (call.rfind("DeleteImage ", 0) == 0) {
        deleted.push_back(call.substr(12));
      }
    }
    EXPECT_EQ(deleted, c.deleted);
  }
}

TEST_F(EngineTest, DeletionsAreAllAttemptedAndFailuresCount) {
  backend.images = Names({"registry.example/a:1", "registry.example/b:1"});
  backend.failing = {"registry.example/a:1"};
  EXPECT_FALSE(engine->DeleteUnusedImages("registry.example", {}));
  EXPECT_TRUE(backend.Called("DeleteImage registry.example/b:1"));

  backend.volumes = Names({"v1", "v2"});
  backend.failing = {"v1"};
  EXPECT_FALSE(engine->DeleteAllVolumes());
  EXPECT_TRUE(backend.Called("DeleteVolume v2"));

  backend.images = kFailed;
  EXPECT_FALSE(engine->DeleteUnusedImages("registry.example", {}));
  EXPECT_FALSE(engine->LocalImageExists("registry.example/a:1"));
}

TEST_F(EngineTest, PlanImagesPullsWhatIsMissingOrOlderThanTheRegistry) {
  const std::string own = "registry.example/kiv/a:1";
  const std::string foreign = "docker.io/library/nginx:1";
  struct Case {
    const char *name;
    std::vector<std::string> localDigests; // empty: absent (unless listed below)
    bool listed;                           // among the local images
    std::optional<std::string> registry;   // what the registry tells
    std::vector<std::string> pulls;        // "image: reason"
  };
  const Case cases[] = {
      {"absent", {}, false, "sha256:1", {own + ": not present"}},
      {"same digest", {"registry.example/kiv/a@sha256:1"}, true, "sha256:1", {}},
      {"registry moved on",
       {"registry.example/kiv/a@sha256:1"},
       true,
       "sha256:2",
       {own + ": the registry has sha256:2"}},
      {"registry silent", {"registry.example/kiv/a@sha256:1"}, true, std::nullopt, {}},
      // Tagged locally, never pulled: the registry's image is another one.
      {"present without digest", {}, true, "sha256:1", {own + ": the registry has sha256:1"}},
      {"present without digest, registry silent", {}, true, std::nullopt, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    backend.calls.clear();
    backend.localDigests.clear();
    backend.registryDigests.clear();
    if (!c.localDigests.empty()) {
      backend.localDigests[own] = c.localDigests;
    }
    backend.images = Names(c.listed ? std::vector<std::string>{own, foreign}
                                    : std::vector<std::string>{foreign});
    if (c.registry) {
      backend.registryDigests[own] = *c.registry;
    }
    auto plan = engine->PlanImages({own, foreign});
    ASSERT_TRUE(plan);
    std::vector<std::string> pulls;
    for (const auto &p : *plan) {
      pulls.push_back(p.image + ": " + p.reason);
    }
    EXPECT_EQ(pulls, c.pulls);
    // A foreign image is never pulled, so the registry is never asked about it.
    EXPECT_FALSE(backend.Called("RegistryDigest " + foreign));
    EXPECT_EQ(backend.Count("PullImage"), 0);
  }

  backend.images = Names({});
  auto missingForeign = engine->PlanImages({foreign});
  ASSERT_TRUE(missingForeign);
  ASSERT_EQ(missingForeign->size(), 1u);
  EXPECT_EQ((*missingForeign)[0].reason, "foreign image not present (an install would fail)");

  backend.digestsReadable = false;
  EXPECT_FALSE(engine->PlanImages({own}));
  EXPECT_TRUE(Logged("ERROR", "cannot read the local image registry.example/kiv/a:1: engine not "
                              "reached"));
}

TEST_F(EngineTest, EngineConfigurationPlanAdjustsLikeReconfigureButWritesNothing) {
  cfg.network.proxy.url = "http://proxy:3128";
  for (bool changes : {false, true}) {
    auto config = std::make_unique<FakeConfig>();
    auto *fake = config.get();
    fake->changes = changes;
    backend.calls.clear();
    engine->SetBackend(&backend, std::move(config));
    fake->proxy = changes ? "http://old:3128" : "http://proxy:3128";
    EXPECT_EQ(engine->EngineConfigurationWouldChange(), std::optional<bool>(changes));
    EXPECT_EQ(fake->calls,
              (std::vector<std::string>{"Load", "Selinux", "Proxy http://proxy:3128", "Syslog"}));
    EXPECT_EQ(backend.Count("Restart"), 0);
    // Only the setting that moved, from what was read to what this run sets.
    std::vector<std::string> moved;
    for (const auto &s : engine->EngineSettingChanges()) {
      moved.push_back(s.name + " " + s.before + " " + s.after);
    }
    EXPECT_EQ(moved, changes
                         ? std::vector<std::string>{"HTTP_PROXY http://old:3128 http://proxy:3128"}
                         : std::vector<std::string>{});
  }
  auto config = std::make_unique<FakeConfig>();
  config->load = false;
  engine->SetBackend(&backend, std::move(config));
  EXPECT_EQ(engine->EngineConfigurationWouldChange(), std::nullopt);
}

TEST_F(EngineTest, RunningContainersByTagPassTheExtraFilter) {
  backend.running = {Names({"/kiv-api-1"})};
  auto got = engine->GetRunningContainersByTag("norvane.kiv.run-update-ca-certs=true");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.names, std::vector<std::string>{"/kiv-api-1"});
  EXPECT_TRUE(backend.Called("GetContainers running norvane.kiv.run-update-ca-certs=true"));
}

TEST_F(EngineTest, ReconfigureRestartsOnlyAfterARewrite) {
  cfg.network.proxy.url = "http://user:p%40ss@proxy:3128";
  struct Case {
    const char *name;
    bool load, changes, dump, syslog;
    std::vector<std::string> calls;
    bool want;
  };
  const std::string proxy = "Proxy http://user:p%40ss@proxy:3128";
  const Case cases[] = {
      {"load fails", false, false, true, true, {"Load"}, false},
      {"nothing changed", true, false, true, true, {"Load", "Selinux", proxy, "Syslog"}, true},
      {"changed", true, true, true, true, {"Load", "Selinux", proxy, "Syslog", "Dump"}, true},
      {"no rsyslog", true, true, true, false, {"Load", "Selinux", proxy, "Dump"}, true},
      // Whatever was written goes back: the engine would read it at its next restart.
      {"dump fails",
       true,
       true,
       false,
       true,
       {"Load", "Selinux", proxy, "Syslog", "Dump", "Restore"},
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto config = std::make_unique<FakeConfig>();
    auto *fake = config.get();
    fake->load = c.load;
    fake->changes = c.changes;
    fake->dump = c.dump;
    syslogPresent = c.syslog;
    backend.calls.clear();
    engine->SetBackend(&backend, std::move(config));
    EXPECT_EQ(engine->ReconfigureEngine(), c.want);
    EXPECT_EQ(fake->calls, c.calls);
    EXPECT_EQ(backend.Count("Restart"), c.changes && c.dump ? 1 : 0);
  }
  EXPECT_TRUE(Logged("INFO", "docker engine configuration needs no change"));
}

// An update pulls while the old station runs only when the engine will not restart: a wrong
// "no change" would stop nothing yet restart the engine under the running station.
TEST_F(EngineTest, ConfigurationWouldChangeWritesNothing) {
  struct Case {
    const char *name;
    bool load, changes;
    bool want;
  };
  const Case cases[] = {
      {"unchanged", true, false, false},
      {"changed", true, true, true},
      {"unreadable counts as changed", false, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto config = std::make_unique<FakeConfig>();
    auto *fake = config.get();
    fake->load = c.load;
    fake->changes = c.changes;
    backend.calls.clear();
    engine->SetBackend(&backend, std::move(config));
    cfg.network.proxy.url = "http://proxy:3128";
    EXPECT_EQ(engine->ConfigurationWouldChange(), c.want);
    // The answer is about this run's settings, applied in memory only.
    const std::vector<std::string> applied = {"Load", "Selinux", "Proxy http://proxy:3128"};
    const std::vector<std::string> loadOnly = {"Load"};
    const auto &want = c.load ? applied : loadOnly;
    ASSERT_GE(fake->calls.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(fake->calls.begin(), fake->calls.begin() + want.size()),
              want);
    for (const auto &call : fake->calls) {
      EXPECT_TRUE(call != "Dump" && call != "Restore") << call;
    }
    EXPECT_EQ(backend.Count("Restart"), 0);
  }
  engine->SetBackend(nullptr, std::make_unique<FakeConfig>());
  EXPECT_TRUE(engine->ConfigurationWouldChange());
}

// A run that first asks whether the configuration would change and then changes it reads the
// files once, so whatever the read warns about is said once.
TEST_F(EngineTest, DaemonConfigurationIsReadOncePerRun) {
  for (bool load : {true, false}) {
    SCOPED_TRACE(load ? "readable" : "unreadable");
    auto config = std::make_unique<FakeConfig>();
    auto *fake = config.get();
    fake->load = load;
    fake->changes = true;
    engine->SetBackend(&backend, std::move(config));
    engine->EngineConfigurationWouldChange();
    engine->ConfigurationWouldChange();
    engine->ReconfigureEngine();
    EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "Load"), 1);
    EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "Dump"), load ? 1 : 0);
  }
}

// The installer must not leave the host without an engine: a new configuration the engine does
// not come back with is replaced by the previous one and the engine restarted once more.
TEST_F(EngineTest, EngineThatDoesNotComeBackGetsItsPreviousConfiguration) {
  const NameList answers = Names({});
  struct Case {
    const char *name;
    std::deque<bool> restarts;
    std::deque<NameList> listings; // the engine's answers after the restarts
    bool restore;
    std::vector<std::string> configCalls;
    int restarted;
    int probes;
    const char *lastLine;
  };
  const std::vector<std::string> undo = {"Load", "Selinux", "Proxy ", "Syslog", "Dump", "Restore"};
  const std::vector<std::string> keep = {"Load", "Selinux", "Proxy ", "Syslog", "Dump"};
  const Case cases[] = {
      {"back at once", {true}, {answers}, true, keep, 1, 1, ""},
      {"back after a few seconds", {true}, {kFailed, kFailed, answers}, true, keep, 1, 3, ""},
      // A daemon.json the engine refuses: it stops and does not start again until the old file
      // is back.
      {"refused new configuration",
       {false, true},
       {kFailed, answers},
       true,
       undo,
       2,
       2,
       "docker engine runs with its previous configuration"},
      // The service manager refuses every restart, while the old process keeps running.
      {"restart refused",
       {false},
       {answers},
       true,
       undo,
       2,
       1,
       "docker engine runs with its previous configuration"},
      {"restarts but never answers",
       {true},
       {kFailed},
       true,
       undo,
       2,
       20,
       "docker engine does not answer with its previous configuration either"},
      {"previous files cannot be written",
       {false},
       {kFailed},
       false,
       undo,
       1,
       0,
       "cannot put the previous docker engine configuration back"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::InstallCapturingLogger();
    auto config = std::make_unique<FakeConfig>();
    auto *fake = config.get();
    fake->changes = true;
    fake->restore = c.restore;
    backend.restart = c.restarts;
    backend.running = c.listings;
    backend.calls.clear();
    engine->SetBackend(&backend, std::move(config));
    bool want = std::string(c.lastLine).empty();
    EXPECT_EQ(engine->ReconfigureEngine(), want);
    EXPECT_EQ(fake->calls, c.configCalls);
    EXPECT_EQ(backend.Count("Restart"), c.restarted);
    EXPECT_EQ(backend.Count("GetContainers running"), c.probes);
    if (!want) {
      EXPECT_TRUE(Logged("ERROR", "the docker engine did not come back with its new "
                                  "configuration: putting the previous configuration back"));
      EXPECT_NE(kiv::testing::CapturedText().find(c.lastLine), std::string::npos)
          << kiv::testing::CapturedText();
    }
  }
}

// The engine's own answer first; the daemon's pools only when it has none of its own.
TEST_F(EngineTest, Ipv6SubnetsFromTheEngineOrItsDaemonsPools) {
  struct Case {
    const char *what;
    std::optional<bool> own;
    bool pool;
    std::optional<bool> gives;
    bool poolAsked;
  };
  const Case cases[] = {
      {"of its own", true, false, true, false},
      {"from the daemon's pools", false, true, true, true},
      {"none", false, false, false, true},
      {"cannot be told", std::nullopt, true, std::nullopt, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    backend.ipv6Subnets = c.own;
    conf->ipv6Pool = c.pool;
    conf->calls.clear();
    EXPECT_EQ(engine->GivesIpv6Subnets(), c.gives);
    EXPECT_EQ(conf->calls == std::vector<std::string>{"HasIpv6AddressPool"}, c.poolAsked);
  }
  engine->SetBackend(nullptr, std::make_unique<FakeConfig>());
  EXPECT_EQ(engine->GivesIpv6Subnets(), std::nullopt);
  EXPECT_TRUE(Logged("ERROR", "cannot check the engine's IPv6 subnets: the docker engine is not "
                              "available"));
}

} // namespace
} // namespace kiv::engine
