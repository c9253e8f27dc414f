/*
 * Tests how Engine waits for a station and puts back a daemon configuration, with a FakeBackend, a
 * recording configuration handler and a simulated clock. The fixture passes the clock in through
 * EngineHost, so the engine's sleeps advance the time and the tests take no real time. Each wait
 * reads scripted station reports: those in stationLooks come first, then station is repeated. The
 * number of DescribeStation calls therefore tells at which simulated second the wait ended.
 */
#include <gtest/gtest.h>

#include "app/engine/engine.h"
#include "fake_backend.h"
#include "support/capture_logger.h"

namespace kiv::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;

// The daemon configuration handler of these tests: a rewrite, a restore, nothing else.
class RecordingConfig : public EngineConfigInterface {
public:
  std::vector<std::string> calls;
  bool changes = true;
  bool Dump() override { return record("Dump"); }
  bool IsChanged() const override { return changes; }
  bool Restore() override { return record("Restore"); }
  bool Load() override { return record("Load"); }
  void UpdateEngineProxy(const std::string &) override {}
  void UpdateSelinuxLabeling() override {}
  void UseSyslog() override {}
  bool HasIpv6AddressPool() override { return false; }
  std::vector<std::pair<std::string, std::string>> Settings() const override { return {}; }

private:
  // Reports success for each recorded step, so these tests do not cover a handler that fails.
  bool record(const char *call) {
    calls.push_back(call);
    return true;
  }
};

// The start time follows the restart count, so Running("api", 1) differs from Running("api") in
// both, as after a real restart.
ContainerReport Running(const std::string &name, int64_t restarts = 0) {
  ContainerReport c;
  c.id = "id-" + name;
  c.name = name;
  c.state = "running";
  c.restarts = restarts;
  c.startedAt = "t" + std::to_string(restarts);
  return c;
}

StationReport StationLook(std::vector<ContainerReport> containers) {
  // Filled by position, with the containers second and ok third, so this depends on the field
  // order of StationReport.
  return StationReport{{}, std::move(containers), true};
}

// The facade's wait on a clock that moves only by its own sleeps.
class StationWaitTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    cfg.type.engine = "docker";
    auto handler = std::make_unique<RecordingConfig>();
    // The engine takes ownership of the handler below; this pointer stays for looking at the calls
    // and is valid while the engine lives.
    config = handler.get();
    EngineHost host;
    host.sleep = [this](std::chrono::seconds s) { now += s; };
    host.now = [this] { return now; };
    host.hasSyslog = [] { return false; };
    engine = std::make_unique<Engine>(cfg, &backend, std::move(handler), host);
  }

  bool Wait(int64_t expected) {
    // Settle window 6 s, timeout 20 s, one look every 2 s; the counts in the tests follow from
    // these.
    return engine->WaitUntilUp(
        expected, GateSettings{6s, 20s, 2s},
        [this](const std::string &where) { progress.push_back(where); }, &faults, &summary);
  }

  config::Configuration cfg;
  FakeBackend backend;
  RecordingConfig *config = nullptr;
  std::chrono::steady_clock::time_point now{};
  // Declared after backend, whose address it is given, so it is destroyed first.
  std::unique_ptr<Engine> engine;
  std::vector<std::string> progress;
  std::vector<ContainerFault> faults;
  std::string summary;
};

// The window starts with the first complete look at 2 s, not with the wait itself, so the wait
// ends at 8 s.
TEST_F(StationWaitTest, WaitsUntilEveryContainerHasRunForTheSettleWindow) {
  backend.stationLooks = {StationLook({Running("redis")})}; // the second container is not there yet
  backend.station = StationLook({Running("redis"), Running("api")});
  ASSERT_TRUE(Wait(2));
  EXPECT_EQ(summary, "2 containers running");
  // One look without api, then 0, 2, 4 and 6 s of both running.
  EXPECT_EQ(backend.Count("DescribeStation"), 5);
  EXPECT_EQ(progress.front(), "waiting for 2 containers: 1 running, 1 not created yet");
  EXPECT_TRUE(faults.empty());
}

// The restart shows in the second look, at 2 s, and ends the wait there instead of at the timeout.
TEST_F(StationWaitTest, ACrashLoopEndsTheWaitWithTheContainerNamed) {
  backend.stationLooks = {StationLook({Running("redis"), Running("api")})};
  backend.station = StationLook({Running("redis"), Running("api", 1)});
  EXPECT_FALSE(Wait(2));
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].name, "api");
  EXPECT_EQ(faults[0].what, "restarted");
  EXPECT_EQ(backend.Count("DescribeStation"), 2);
}

TEST_F(StationWaitTest, TimesOutWhenTheStationNeverSettles) {
  backend.station = StationLook({Running("redis")});
  EXPECT_FALSE(Wait(2));
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].what, "has 1 of 2 containers after 20 s");
  // Looks at 0, 2, ..., 20 s.
  EXPECT_EQ(backend.Count("DescribeStation"), 11);
}

TEST_F(StationWaitTest, RestoringTheConfigurationNeedsARewriteByThisRun) {
  // Nothing rewritten yet: nothing to put back, no restart.
  EXPECT_TRUE(engine->RestorePreviousConfiguration());
  // The handler's changes flag is true from the start, so doing nothing here must come from the
  // engine knowing that it has rewritten nothing.
  EXPECT_TRUE(config->calls.empty());
  EXPECT_EQ(backend.Count("Restart"), 0);

  ASSERT_TRUE(engine->ReconfigureEngine());
  ASSERT_EQ(backend.Count("Restart"), 1);
  EXPECT_TRUE(engine->RestorePreviousConfiguration());
  EXPECT_EQ(config->calls.back(), "Restore");
  // One restart for the rewrite and one for the restore, since the daemon has to pick up the
  // configuration put back.
  EXPECT_EQ(backend.Count("Restart"), 2);
  // Once back, a second restore has nothing to do.
  EXPECT_TRUE(engine->RestorePreviousConfiguration());
  EXPECT_EQ(backend.Count("Restart"), 2);
}

} // namespace
} // namespace kiv::engine
