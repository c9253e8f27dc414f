/*
 * Judges scripted series of station reports with StationGate, with no engine and no real clock. C
 * builds one container, Look one report, and each GateCase lists the reports in the order the gate
 * sees them. The table test passes the time of each look to Observe itself and compares the final
 * verdict and the faults. A second test covers the texts that Progress and Summary give to the
 * user.
 */
#include "app/engine/station_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::engine {
namespace {

using namespace std::chrono_literals;
using Verdict = StationGate::Verdict;

// The defaults describe an undisturbed container without a health check. The id comes from the
// name and the start time stays "t1", so the same call in two looks stands for the same run of the
// same container; a case shows a restart by changing restarts or startedAt.
ContainerReport C(const std::string &name, const std::string &state, const std::string &health = "",
                  int64_t restarts = 0, const std::string &startedAt = "t1", int64_t exitCode = 0) {
  ContainerReport c;
  c.id = "id-" + name;
  c.name = name;
  c.state = state;
  c.health = health;
  c.restarts = restarts;
  c.startedAt = startedAt;
  c.exitCode = exitCode;
  return c;
}

// With ok false the report stands for an engine that could not be read, which the gate must tell
// apart from a station without containers.
StationReport Look(std::vector<ContainerReport> containers, bool ok = true) {
  StationReport r;
  r.containers = std::move(containers);
  r.ok = ok;
  return r;
}

struct GateCase {
  const char *name;
  int64_t expected;
  // One look every 5 s from 0 s on; the settle window is 10 s and the timeout 30 s.
  std::vector<StationReport> looks;
  Verdict verdict;
  std::vector<std::string> faults; // "name what"
};

class GateTable : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateTable, JudgesTheLooks) {
  const GateCase &c = GetParam();
  // The settings are the settle window, the timeout and the interval between looks. The loop below
  // advances the time by the same 5 s on its own, so a change to one needs the other.
  StationGate gate(c.expected, GateSettings{10s, 30s, 5s});
  Verdict verdict = Verdict::Waiting;
  std::chrono::milliseconds at{0};
  for (const auto &look : c.looks) {
    verdict = gate.Observe(look, at);
    // A verdict other than Waiting is final: later looks of the case are not shown to the gate,
    // and the faults compared are those of the deciding look.
    if (verdict != Verdict::Waiting) {
      break;
    }
    at += 5s;
  }
  EXPECT_EQ(verdict, c.verdict);
  std::vector<std::string> faults;
  // A fault that concerns no single container carries "the station" as its name, so the joined
  // text reads as a sentence in both situations.
  for (const auto &f : gate.Faults()) {
    faults.push_back(f.name + " " + f.what);
  }
  EXPECT_EQ(faults, c.faults);
}

const StationReport kBothUp = Look({C("redis", "running", "healthy"), C("api", "running")});

// Looks fall at 0, 5, 10 s and so on. Three good looks span the 10 s window and give Up, while two
// span 5 s and still wait. In CreatedRestartsTheWindow the look at 5 s breaks the run, so the
// window starts again at 10 s and has lasted 5 s at the last look. The timeout cases need seven
// looks, because the seventh is the one at 30 s. Exits, restarts and bad health fail without
// waiting for the timeout.
INSTANTIATE_TEST_SUITE_P(
    Looks, GateTable,
    ::testing::Values(
        GateCase{"UpAfterTheSettleWindow", 2, {kBothUp, kBothUp, kBothUp}, Verdict::Up, {}},
        GateCase{"NotUpBeforeTheWindowHasPassed", 2, {kBothUp, kBothUp}, Verdict::Waiting, {}},
        // Redis checks its health a minute after its start: still starting at the end is no fault.
        GateCase{"HealthStillStartingCountsAsUp",
                 2,
                 {Look({C("redis", "running", "starting"), C("api", "running")}),
                  Look({C("redis", "running", "starting"), C("api", "running")}),
                  Look({C("redis", "running", "starting"), C("api", "running")})},
                 Verdict::Up,
                 {}},
        GateCase{"ExitFailsAtOnce",
                 2,
                 {Look({C("redis", "running"), C("api", "exited", "", 0, "t1", 3)})},
                 Verdict::Failed,
                 {"api exited with status 3"}},
        GateCase{"RestartingFailsAtOnce",
                 2,
                 {Look({C("redis", "running"), C("api", "restarting", "", 1, "t1", 3)})},
                 Verdict::Failed,
                 {"api restarting after exit status 3"}},
        // Between two looks the container crashed and runs again: its count and start tell.
        GateCase{
            "RestartBetweenLooksFails",
            2,
            {kBothUp, Look({C("redis", "running", "healthy"), C("api", "running", "", 1, "t2")})},
            Verdict::Failed,
            {"api restarted"}},
        GateCase{
            "NewStartTimeAloneIsARestart",
            2,
            {kBothUp, Look({C("redis", "running", "healthy"), C("api", "running", "", 0, "t2")})},
            Verdict::Failed,
            {"api restarted"}},
        // An unchanged container of an in-place update has restarted before: its count from the
        // first look is where it stands.
        GateCase{"EarlierRestartsOfAContainerAreNoFault",
                 1,
                 {Look({C("api", "running", "", 4)}), Look({C("api", "running", "", 4)}),
                  Look({C("api", "running", "", 4)})},
                 Verdict::Up,
                 {}},
        GateCase{"UnhealthyFails",
                 2,
                 {kBothUp, Look({C("redis", "running", "unhealthy"), C("api", "running")})},
                 Verdict::Failed,
                 {"redis unhealthy"}},
        // A container that is only created starts the window again.
        GateCase{"CreatedRestartsTheWindow",
                 2,
                 {kBothUp, Look({C("redis", "running", "healthy"), C("api", "created")}), kBothUp,
                  kBothUp},
                 Verdict::Waiting,
                 {}},
        GateCase{"MissingContainerTimesOut",
                 3,
                 {kBothUp, kBothUp, kBothUp, kBothUp, kBothUp, kBothUp, kBothUp},
                 Verdict::Failed,
                 {"the station has 2 of 3 containers after 30 s"}},
        GateCase{"ContainerThatNeverRunsTimesOut",
                 2,
                 {Look({C("redis", "running"), C("api", "created")}),
                  Look({C("redis", "running"), C("api", "created")}),
                  Look({C("redis", "running"), C("api", "created")}),
                  Look({C("redis", "running"), C("api", "created")}),
                  Look({C("redis", "running"), C("api", "created")}),
                  Look({C("redis", "running"), C("api", "created")}),
                  Look({C("redis", "running"), C("api", "created")})},
                 Verdict::Failed,
                 {"api not running (created) after 30 s"}},
        GateCase{"UnreadableEngineTimesOut",
                 2,
                 {Look({}, false), Look({}, false), Look({}, false), Look({}, false),
                  Look({}, false), Look({}, false), Look({}, false)},
                 Verdict::Failed,
                 {"the station could not be read after 30 s"}},
        GateCase{"EmptyStationNeverCountsAsUp",
                 0,
                 {Look({}), Look({}), Look({}), Look({}), Look({}), Look({}), Look({})},
                 Verdict::Failed,
                 {"the station did not settle after 30 s"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StationGate, TellsWhereTheWaitStands) {
  // Three of the four expected containers are seen. Only api counts as running; redis, whose
  // health check has not finished, and the created ccagent count as starting, and 4 - 3 leaves one
  // not created.
  StationGate gate(4, GateSettings{10s, 30s, 5s});
  gate.Observe(
      Look({C("redis", "running", "starting"), C("api", "running"), C("ccagent", "created")}), 0ms);
  EXPECT_EQ(gate.Progress(), "waiting for 4 containers: 1 running, 2 starting, 1 not created yet");
  // A settle window of zero lets the first look decide, so Summary can be read after one call.
  // Redis counts as running here, with its open health check mentioned beside it.
  StationGate up(2, GateSettings{0s, 30s, 5s});
  ASSERT_EQ(up.Observe(Look({C("redis", "running", "starting"), C("api", "running")}), 0ms),
            Verdict::Up);
  EXPECT_EQ(up.Summary(), "2 containers running (1 health check not judged yet)");
}

} // namespace
} // namespace kiv::engine
