#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/text/redact.h"
#include "cmd/console_lines.h"
#include "cmd/fake_station_steps.h"
#include "cmd/flows.h"
#include "support/capture_logger.h"

namespace kiv::cmd {
namespace {

using testing::FakeStationSteps;

std::vector<std::string> consoleLines() {
  return testing::ConsoleLines();
}

bool hasLine(const std::string &line) {
  for (const auto &l : consoleLines()) {
    if (l == line) {
      return true;
    }
  }
  return false;
}

class FlowTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    cfg.kiv.registry = "127.0.0.2";
  }
  void Install(const PopstatsDefaults &popstats = {"https://gw", "secret-gw-token"}) {
    runInstallWith(cfg, steps, popstats);
  }
  config::Configuration cfg;
  FakeStationSteps steps;
};

TEST_F(FlowTest, ClassicInstallWithPurgeRunsEveryStageInOrder) {
  cfg.Purge = true;
  Install();
  EXPECT_TRUE(log::Get().IsSuccess()) << kiv::testing::CapturedText();
  const std::vector<std::string> want{"SanityCheck",
                                      "LoadComponents",
                                      "ApplyCommandLineValues",
                                      "PrepareLocalState",
                                      "ReadStationInstallationData",
                                      "LoadIdentity",
                                      "MergeAgentsScaling",
                                      "FilterServices",
                                      "AddKerberos",
                                      "CheckComponents",
                                      "GetAllImages",
                                      "AddCustomCaDirectory",
                                      "EngineAvailable",
                                      "CheckStationNetwork",
                                      "StartStationInstallation",
                                      "EngineConfigurationChanges",
                                      "StopStation",
                                      "ReconfigureEngine",
                                      "PullAllImages",
                                      "InstallSystemdService",
                                      "DumpComposeFile",
                                      "DumpEnvFile",
                                      "DumpBrowsersFile",
                                      "InstallSyslog",
                                      "StartStation",
                                      "RunUpdateContainerCaCerts",
                                      "WaitForStation",
                                      "DeleteSynthetics",
                                      "DeleteUnusedImages",
                                      "EndStationInstallation true",
                                      "Save true"};
  EXPECT_EQ(want, steps.calls);
  const std::vector<std::string> lines{"== Installing",
                                       "\u2713 stopping old containers",
                                       "\u2713 reconfiguring engine",
                                       "== Pulling images",
                                       "\u2713 reconfiguring systemctl",
                                       "\u2713 generating compose files",
                                       "\u2713 starting containers",
                                       "\u2713 station up: 2 containers running",
                                       "== finalizing installation",
                                       "\u2713 purging obsolete images",
                                       "\u2713 installation status reported",
                                       "\u2713 saving configuration",
                                       "\u2713 installation finished"};
  EXPECT_EQ(lines, consoleLines());
  // The image list taken before the additions is the one pulled and kept by the purge.
  EXPECT_EQ(steps.images, steps.pulled);
  EXPECT_EQ(steps.images, steps.neededImages);
  EXPECT_EQ("127.0.0.2", steps.purgedRegistry);
}

// With an engine that keeps its configuration, the images come while the old station still
// runs; the station is stopped only once they are all present.
TEST_F(FlowTest, UnchangedEngineConfigurationPullsBeforeStopping) {
  steps.engineConfigurationChanges = false;
  cfg.general.Installed = true;
  Install();
  EXPECT_TRUE(log::Get().IsSuccess()) << kiv::testing::CapturedText();
  const std::vector<std::string> calls(steps.calls.begin() + 14, steps.calls.begin() + 21);
  EXPECT_EQ((std::vector<std::string>{"StartStationInstallation", "EngineConfigurationChanges",
                                      "ReconfigureEngine", "PullAllImages", "StopStation",
                                      "InstallSystemdService", "DumpComposeFile"}),
            calls)
      << ::testing::PrintToString(steps.calls);
  const auto lines = consoleLines();
  const std::vector<std::string> head(lines.begin(), lines.begin() + 6);
  EXPECT_EQ(
      (std::vector<std::string>{"== Installing", "\u2713 reconfiguring engine", "== Pulling images",
                                "\u2713 stopping old containers", "\u2713 reconfiguring systemctl",
                                "\u2713 generating compose files"}),
      head)
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(steps.Called("Save true"));
}

// A failure before the old station is stopped leaves it and its saved installation alone; the
// control plane still hears that the update failed, and the last line says what still runs.
TEST_F(FlowTest, PullFirstFailures) {
  struct Case {
    std::string failing;
    bool installed;
    bool stopped;           // StopStation ran
    bool saved;             // Save false ran
    std::string remembered; // the summary line, empty when it is the failing step's error
  };
  const Case cases[] = {
      {"PullAllImages", true, false, false, "PullAllImages failed; the old station still runs"},
      {"PullAllImages", false, false, false,
       "PullAllImages failed; no container of the station was touched"},
      {"ReconfigureEngine", true, false, false, ""},
      // Once the station is being stopped, a failure is an ordinary one.
      {"StopStation", true, true, true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.failing + (c.installed ? " installed" : " first install"));
    kiv::testing::InstallCapturingLogger();
    steps = FakeStationSteps();
    steps.engineConfigurationChanges = false;
    steps.failing = {c.failing};
    if (c.failing == "StopStation") {
      steps.failing.insert("ExplicitlyStopAndRemoveAllContainers");
    }
    cfg.general.Installed = c.installed;
    Install();
    EXPECT_FALSE(log::Get().IsSuccess());
    EXPECT_EQ(c.stopped, steps.Called("StopStation")) << ::testing::PrintToString(steps.calls);
    EXPECT_FALSE(steps.Called("InstallSystemdService"));
    EXPECT_EQ(c.saved, steps.Called("Save false"));
    EXPECT_FALSE(steps.Called("Save true"));
    EXPECT_TRUE(steps.Called("EndStationInstallation false"));
    EXPECT_EQ(c.remembered.empty() ? c.failing + " failed" : c.remembered,
              log::Get().RememberedMessage());
  }
}

// A run that refused the configuration it was given saves what the identity stage brought but
// the values as they were saved: the next plain update must not meet the refused ones again.
// Any other failure saves the run's values, for the next update to retry with them.
TEST_F(FlowTest, RefusedValuesAreNotSaved) {
  const std::pair<const char *, bool> cases[] = {
      {"CheckComponents", true},  {"AddCustomCaDirectory", true}, {"LoadIdentity", false},
      {"EngineAvailable", false}, {"StopStation", false},         {"InstallSyslog", false},
  };
  for (const auto &[failing, refused] : cases) {
    SCOPED_TRACE(failing);
    kiv::testing::InstallCapturingLogger();
    steps = FakeStationSteps();
    steps.failing = {failing, "ExplicitlyStopAndRemoveAllContainers"};
    Install();
    EXPECT_FALSE(log::Get().IsSuccess());
    const auto &calls = steps.calls;
    const auto kept = std::find(calls.begin(), calls.end(), "KeepSavedValues");
    const auto saved = std::find(calls.begin(), calls.end(), "Save false");
    ASSERT_NE(saved, calls.end()) << ::testing::PrintToString(calls);
    EXPECT_EQ(refused, kept != calls.end()) << ::testing::PrintToString(calls);
    if (refused) {
      EXPECT_LT(kept, saved) << ::testing::PrintToString(calls);
    }
  }
}

// Where a stage fails decides what still happens: nothing before the identity stage, a silent
// save from the identity on, and a failed report once the control plane knows of the install.
struct StageFailure {
  std::string failing;
  bool saved;        // Save false ran
  bool reported;     // EndStationInstallation false ran
  std::string last;  // the last call of the stages, before the finishing steps
  std::string cross; // the finished line that shows the cross, if any
  bool isPublic = false;
  bool purge = false;
};

class InstallStageFailure : public FlowTest, public ::testing::WithParamInterface<StageFailure> {};

TEST_P(InstallStageFailure, StopsAndFinishesAsFailed) {
  const StageFailure &c = GetParam();
  steps.failing = {c.failing};
  if (c.failing == "StopStation") {
    steps.failing.insert("ExplicitlyStopAndRemoveAllContainers");
  }
  cfg.type.isPublic = c.isPublic;
  cfg.Purge = c.purge;
  Install();
  EXPECT_FALSE(log::Get().IsSuccess());
  EXPECT_EQ(c.saved, steps.Called("Save false")) << ::testing::PrintToString(steps.calls);
  EXPECT_FALSE(steps.Called("Save true"));
  EXPECT_EQ(c.reported, steps.Called("EndStationInstallation false"));
  EXPECT_FALSE(steps.Called("EndStationInstallation true"));
  std::vector<std::string> stages;
  for (const auto &call : steps.calls) {
    if (call.rfind("Save", 0) != 0 && call.rfind("EndStationInstallation", 0) != 0 &&
        call != "ComponentErrorDetected" && call != "KeepSavedValues") {
      stages.push_back(call);
    }
  }
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(c.last, stages.back()) << ::testing::PrintToString(steps.calls);
  if (!c.cross.empty()) {
    EXPECT_TRUE(hasLine("\u2718 " + c.cross)) << kiv::testing::CapturedText();
  }
  // A failed run never claims to have saved or finished.
  EXPECT_FALSE(hasLine("\u2713 saving configuration"));
  EXPECT_FALSE(hasLine("\u2713 installation finished"));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, InstallStageFailure,
    ::testing::Values(
        StageFailure{"SanityCheck", false, false, "SanityCheck", ""},
        StageFailure{"LoadComponents", false, false, "LoadComponents", ""},
        StageFailure{"ApplyCommandLineValues", false, false, "ApplyCommandLineValues", ""},
        StageFailure{"PrepareLocalState", false, false, "PrepareLocalState", ""},
        StageFailure{"ReadStationInstallationData", false, false, "ReadStationInstallationData",
                     ""},
        StageFailure{"LoadIdentity", true, false, "LoadIdentity", ""},
        StageFailure{"AddKerberos", true, false, "AddKerberos", ""},
        StageFailure{"AddDns", true, false, "AddDns", "", true},
        StageFailure{"DumpNginxConfig", true, false, "DumpNginxConfig", "", true},
        StageFailure{"CheckComponents", true, false, "CheckComponents", ""},
        StageFailure{"AddCustomCaDirectory", true, false, "AddCustomCaDirectory", ""},
        // Before the control plane hears of the install and before the old station is stopped.
        StageFailure{"EngineAvailable", true, false, "EngineAvailable", ""},
        StageFailure{"CheckStationNetwork", true, false, "CheckStationNetwork", ""},
        StageFailure{"StartStationInstallation", true, false, "StartStationInstallation", ""},
        StageFailure{"StopStation", true, true, "ExplicitlyStopAndRemoveAllContainers",
                     "stopping old containers"},
        StageFailure{"ReconfigureEngine", true, true, "ReconfigureEngine", "reconfiguring engine"},
        StageFailure{"PullAllImages", true, true, "PullAllImages", ""},
        StageFailure{"InstallSystemdService", true, true, "InstallSystemdService",
                     "reconfiguring systemctl"},
        StageFailure{"DumpComposeFile", true, true, "DumpComposeFile", "generating compose files"},
        StageFailure{"DumpEnvFile", true, true, "DumpEnvFile", "generating compose files"},
        StageFailure{"DumpBrowsersFile", true, true, "DumpBrowsersFile",
                     "generating compose files"},
        StageFailure{"InstallSyslog", true, true, "InstallSyslog", "generating compose files"},
        // The containers' start does not stop the flow: it is finalized and then saved as failed.
        StageFailure{"StartStation", true, true, "DeleteSynthetics", "starting containers"},
        StageFailure{"RunUpdateContainerCaCerts", true, true, "DeleteSynthetics",
                     "starting containers"},
        // A station that does not come up is a failed start; its images are kept.
        StageFailure{"WaitForStation", true, true, "DeleteSynthetics", "starting containers", false,
                     true},
        // The last stage: the installed station stays, the run is reported and saved as failed.
        StageFailure{"DeleteUnusedImages", true, true, "DeleteUnusedImages",
                     "purging obsolete images", false, true}),
    [](const auto &param) { return param.param.failing; });

TEST_F(FlowTest, OldContainersRemovedExplicitlyWhenComposeCannotStopThem) {
  steps.failing = {"StopStation"};
  Install();
  EXPECT_TRUE(steps.Called("ExplicitlyStopAndRemoveAllContainers"));
  EXPECT_TRUE(hasLine("\u2713 stopping old containers"));
  EXPECT_TRUE(steps.Called("PullAllImages"));
}

// A compose stop may give up without an error of its own (no compose file yet): the fallback
// that then removes the containers makes the run a success.
TEST_F(FlowTest, QuietComposeStopFallsBackAndSucceeds) {
  cfg.general.Installed = true;
  for (auto run : {+[](const config::Configuration &c, StationSteps &s) {
                     runInstallWith(c, s, {"https://gw", "t"});
                   },
                   +[](const config::Configuration &c, StationSteps &s) { runStopWith(c, s); }}) {
    kiv::testing::InstallCapturingLogger();
    steps = FakeStationSteps();
    steps.declining = {"StopStation"};
    run(cfg, steps);
    EXPECT_TRUE(log::Get().IsSuccess()) << kiv::testing::CapturedText();
    EXPECT_TRUE(steps.Called("ExplicitlyStopAndRemoveAllContainers"));
    EXPECT_TRUE(hasLine("\u2713 stopping old containers"));
    EXPECT_TRUE(hasLine("\u2713 installation finished") || hasLine("\u2713 station stopped"))
        << ::testing::PrintToString(consoleLines());
  }
}

TEST_F(FlowTest, FailedStartStillFinalizesAndReportsFailure) {
  steps.failing = {"StartStation"};
  Install();
  EXPECT_FALSE(steps.Called("RunUpdateContainerCaCerts"));
  const auto lines = consoleLines();
  const std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ((std::vector<std::string>{"\u2718 starting containers", "== finalizing installation",
                                      "\u2713 installation status reported"}),
            tail)
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(steps.Called("EndStationInstallation false"));
}

// The calls a run made from `first` on, up to the finishing steps.
std::vector<std::string> callsFrom(const FakeStationSteps &steps, const std::string &first) {
  auto it = std::find(steps.calls.begin(), steps.calls.end(), first);
  std::vector<std::string> out;
  for (; it != steps.calls.end(); ++it) {
    if (it->rfind("EndStationInstallation", 0) == 0) {
      break;
    }
    out.push_back(*it);
  }
  return out;
}

// An update whose engine keeps its configuration and whose kinds stay brings the new files up
// over the running station: no stop, no start from scratch.
TEST_F(FlowTest, UpdateInPlaceLeavesTheOldStationRunningUntilTheNewFilesAreUp) {
  cfg.general.Installed = true;
  steps.previousStation = true;
  steps.inPlace = true;
  steps.engineConfigurationChanges = false;
  Install();
  EXPECT_TRUE(log::Get().IsSuccess()) << kiv::testing::CapturedText();
  EXPECT_EQ((std::vector<std::string>{"ReconfigureEngine", "PullAllImages", "InstallSystemdService",
                                      "DumpComposeFile", "DumpEnvFile", "DumpBrowsersFile",
                                      "InstallSyslog", "ApplyStation", "RunUpdateContainerCaCerts",
                                      "WaitForStation", "DeleteSynthetics"}),
            callsFrom(steps, "ReconfigureEngine"));
  EXPECT_FALSE(hasLine("\u2713 stopping old containers"));
  ASSERT_EQ(steps.lastRuns.size(), 1u);
  EXPECT_TRUE(steps.lastRuns[0].success);
  EXPECT_FALSE(steps.lastRuns[0].rolledBack);

  // Where the engine must restart, or where it cannot keep unchanged containers, it stops first.
  for (bool engineChanges : {true, false}) {
    SCOPED_TRACE(engineChanges ? "engine restarts" : "engine recreates everything");
    kiv::testing::InstallCapturingLogger();
    steps = FakeStationSteps();
    steps.previousStation = true;
    steps.inPlace = !engineChanges;
    steps.engineConfigurationChanges = engineChanges;
    if (!engineChanges) {
      steps.inPlace = false;
    }
    Install();
    EXPECT_TRUE(steps.Called("StopStation"));
    EXPECT_TRUE(steps.Called("StartStation"));
    EXPECT_FALSE(steps.Called("ApplyStation"));
  }
}

// A new station that does not come up: the containers that failed are named, the report says
// failure, its images stay even with --purge, and a station that ran before is put back.
TEST_F(FlowTest, StationThatDoesNotComeUp) {
  struct Case {
    const char *name;
    bool previous;
    bool inPlace;
    std::vector<std::vector<std::string>> faults; // of each wait, in turn
    std::vector<std::string> tail;                // calls from the new station's start on
    std::string last;                             // the run's last line
    bool restored;                                // the previous station runs again
  };
  const std::vector<std::string> restore{
      "StopStation",  "RestoreEngineConfiguration", "RestorePreviousImages", "RestorePreviousFiles",
      "StartStation", "RunUpdateContainerCaCerts",  "WaitForStation"};
  auto after = [&restore](std::vector<std::string> head) {
    head.insert(head.end(), restore.begin(), restore.end());
    return head;
  };
  const Case cases[] = {
      {"first install: left as it is",
       false,
       false,
       {{"kiv-api exited with status 3"}},
       {"StartStation", "RunUpdateContainerCaCerts", "WaitForStation", "DeleteSynthetics"},
       "the station did not come up: kiv-api exited with status 3",
       false},
      {"update: the previous station comes back",
       true,
       false,
       {{"kiv-api exited with status 3", "kiv-redis unhealthy"}},
       after({"StartStation", "RunUpdateContainerCaCerts", "WaitForStation"}),
       "the update failed and the previous station runs again: the station did not come up: "
       "kiv-api exited with status 3",
       true},
      {"update in place: the previous station comes back",
       true,
       true,
       {{"kiv-api unhealthy"}},
       after({"ApplyStation", "RunUpdateContainerCaCerts", "WaitForStation"}),
       "the update failed and the previous station runs again: the station did not come up: "
       "kiv-api unhealthy",
       true},
      {"update: the previous station does not come up either",
       true,
       false,
       {{"kiv-api exited with status 3"}, {"kiv-redis restarted"}},
       after({"StartStation", "RunUpdateContainerCaCerts", "WaitForStation"}),
       "the update failed and the previous station could not be restored (it did not come up: "
       "kiv-redis restarted): the station did not come up: kiv-api exited with status 3",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::InstallCapturingLogger();
    steps = FakeStationSteps();
    steps.previousStation = c.previous;
    steps.inPlace = c.inPlace;
    steps.engineConfigurationChanges = false;
    steps.waitFaults = c.faults;
    cfg.general.Installed = c.previous;
    cfg.Purge = true;
    Install();
    EXPECT_FALSE(log::Get().IsSuccess());
    const std::string first = c.inPlace ? "ApplyStation" : "StartStation";
    // The old station was stopped before the new one started, unless it was updated in place.
    EXPECT_EQ(callsFrom(steps, first), c.tail) << ::testing::PrintToString(steps.calls);
    EXPECT_FALSE(steps.Called("DeleteUnusedImages"));
    EXPECT_TRUE(steps.Called("EndStationInstallation false"));
    EXPECT_TRUE(hasLine("\u2718 starting containers")) << kiv::testing::CapturedText();
    for (const auto &fault : c.faults.front()) {
      EXPECT_TRUE(hasLine("\u2718 " + fault)) << fault;
    }
    EXPECT_EQ(c.last, log::Get().RememberedMessage());
    // Files put back means the saved installation that goes with them is put back too.
    EXPECT_EQ(c.previous, steps.Called("RestorePreviousSavedState"));
    EXPECT_EQ(!c.previous, steps.Called("Save false"));
    EXPECT_EQ(c.restored, hasLine("\u2713 starting the previous station"));
    ASSERT_EQ(steps.lastRuns.size(), 1u);
    EXPECT_FALSE(steps.lastRuns[0].success);
    EXPECT_EQ(c.restored, steps.lastRuns[0].rolledBack);
    EXPECT_EQ(c.last, steps.lastRuns[0].conclusion);
  }
}

// Whatever fails once the old station was touched puts it back; what fails before leaves it
// running, and an interrupt is never followed by a restore the operator did not ask for.
TEST_F(FlowTest, WhatPutsThePreviousStationBack) {
  struct Case {
    std::string failing;
    bool inPlace;
    std::string interruptedDuring;
    bool restored;
  };
  const Case cases[] = {
      {"DumpComposeFile", false, "", true},
      {"StartStation", false, "", true},
      {"ApplyStation", true, "", true},
      {"InstallSystemdService", true, "", true},
      // The images come while the old station runs: nothing of it was touched.
      {"PullAllImages", false, "", false},
      {"PullAllImages", true, "", false},
      {"", false, "WaitForStation", false},
      // A station that came up stays, whatever fails after it.
      {"DeleteUnusedImages", true, "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.failing + (c.inPlace ? " in place" : "") + c.interruptedDuring);
    kiv::testing::InstallCapturingLogger();
    steps = FakeStationSteps();
    steps.previousStation = true;
    steps.inPlace = c.inPlace;
    steps.engineConfigurationChanges = false;
    if (!c.failing.empty()) {
      steps.failing = {c.failing};
    }
    steps.interruptedDuring = c.interruptedDuring;
    cfg.general.Installed = true;
    cfg.Purge = true;
    Install();
    EXPECT_FALSE(log::Get().IsSuccess());
    EXPECT_EQ(c.restored, steps.Called("RestorePreviousFiles"))
        << ::testing::PrintToString(steps.calls);
    EXPECT_EQ(c.restored, steps.Called("RestorePreviousSavedState"));
  }
}

TEST_F(FlowTest, UnreportedStatusIsAWarningLineAndFailsTheRun) {
  steps.failing = {"EndStationInstallation"};
  Install();
  EXPECT_TRUE(hasLine("\u26a0\ufe0f installation status not reported"));
  EXPECT_FALSE(log::Get().IsSuccess());
  // The report's own failure comes after the report's success value was taken.
  EXPECT_TRUE(steps.Called("EndStationInstallation true"));
  EXPECT_TRUE(steps.Called("Save false"));
}

TEST_F(FlowTest, SaveFailureShowsTheCrossAfterFinishing) {
  steps.failing = {"Save true"};
  Install();
  EXPECT_FALSE(log::Get().IsSuccess());
  const auto lines = consoleLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ("\u2718 saving configuration", lines[lines.size() - 2]);
  EXPECT_EQ("\u2713 installation finished", lines.back());
}

TEST_F(FlowTest, PublicStationGetsPopstatsDefaultsBeforeCommandLineValues) {
  cfg.type.isPublic = true;
  Install();
  EXPECT_TRUE(log::Get().IsSuccess()) << kiv::testing::CapturedText();
  const std::vector<std::string> head(steps.calls.begin(), steps.calls.begin() + 5);
  EXPECT_EQ((std::vector<std::string>{
                "SanityCheck", "LoadComponents", "SetComponentValue popstats.url=https://gw",
                "SetComponentValue popstats.token=secret-gw-token", "ApplyCommandLineValues"}),
            head);
  EXPECT_TRUE(kiv::testing::Logged("INFO", "injecting popstats configuration"));
  EXPECT_TRUE(steps.Called("AddDns"));
  EXPECT_TRUE(steps.Called("DumpNginxConfig"));
}

TEST_F(FlowTest, PublicStationWithoutBuildGatewayWarnsAndGoesOn) {
  for (const PopstatsDefaults &defaults : {PopstatsDefaults{"", "t"}, PopstatsDefaults{"u", ""}}) {
    kiv::testing::InstallCapturingLogger();
    steps.calls.clear();
    cfg.type.isPublic = true;
    Install(defaults);
    EXPECT_FALSE(steps.Called("SetComponentValue"));
    EXPECT_TRUE(kiv::testing::Logged("WARN", "empty default popstats gateway url and token, use "
                                             "--set if the station should be monitored"));
    EXPECT_TRUE(log::Get().IsSuccess());
    EXPECT_TRUE(log::Get().IsWarning());
    EXPECT_TRUE(steps.Called("Save true"));
  }
}

TEST_F(FlowTest, PublicSyntheticsStationDumpsNoNginxFiles) {
  cfg.type.isPublic = true;
  cfg.type.kiv = false;
  cfg.type.synthetics = true;
  Install();
  EXPECT_TRUE(steps.Called("AddDns"));
  EXPECT_FALSE(steps.Called("DumpNginxConfig"));
}

TEST_F(FlowTest, PureSyntheticsStationTalksOnlyToTheSyntheticsApi) {
  cfg.type.kiv = false;
  cfg.type.synthetics = true;
  Install();
  EXPECT_TRUE(log::Get().IsSuccess()) << kiv::testing::CapturedText();
  EXPECT_FALSE(steps.Called("ReadStationInstallationData"));
  EXPECT_FALSE(steps.Called("StartStationInstallation"));
  EXPECT_FALSE(steps.Called("EndStationInstallation"));
  EXPECT_TRUE(steps.Called("ReadSyntheticsInstallationData"));
  EXPECT_TRUE(steps.Called("EndSyntheticsInstallation true"));
  EXPECT_FALSE(steps.Called("DeleteSynthetics"));
  EXPECT_FALSE(hasLine("\u2713 installation status reported"));
}

TEST_F(FlowTest, SyntheticsStationReportsFailureToBothApis) {
  cfg.type.synthetics = true;
  steps.failing = {"PullAllImages"};
  Install();
  EXPECT_TRUE(steps.Called("EndStationInstallation false"));
  EXPECT_TRUE(steps.Called("EndSyntheticsInstallation false"));
}

TEST_F(FlowTest, SyntheticsReadFailureStopsAfterTheIdentity) {
  cfg.type.synthetics = true;
  steps.failing = {"ReadSyntheticsInstallationData"};
  Install();
  EXPECT_TRUE(steps.Called("Save false"));
  EXPECT_FALSE(steps.Called("MergeAgentsScaling"));
  EXPECT_FALSE(steps.Called("EndSyntheticsInstallation"));
}

TEST_F(FlowTest, ComponentErrorOnFailedInstallIsLogged) {
  steps.failing = {"CheckComponents"};
  Install();
  EXPECT_TRUE(kiv::testing::Logged("DEBUG", "installation failed"));
  steps.failing.insert("ComponentErrorDetected");
  kiv::testing::InstallCapturingLogger();
  Install();
  EXPECT_FALSE(kiv::testing::Logged("DEBUG", "installation failed"));
}

// Rendering: the install's checks and assembly, then the files below the directory; nothing that
// changes the host, the engine, the control plane or the saved installation.
const std::vector<std::string> kChangingSteps = {"PrepareLocalState",
                                                 "LoadIdentity",
                                                 "DumpNginxConfig ",
                                                 "StartStationInstallation",
                                                 "EndStationInstallation",
                                                 "EndSynthetics",
                                                 "StopStation",
                                                 "ExplicitlyStopAndRemove",
                                                 "ReconfigureEngine",
                                                 "PullAllImages",
                                                 "InstallSystemd",
                                                 "DumpComposeFile",
                                                 "DumpEnvFile",
                                                 "DumpBrowsersFile",
                                                 "InstallSyslog",
                                                 "StartStation",
                                                 "RunUpdateContainerCaCerts",
                                                 "DeleteSynthetics",
                                                 "DeleteUnusedImages",
                                                 "Save"};

void expectNothingChanged(const FakeStationSteps &steps) {
  for (const auto &call : steps.calls) {
    for (const auto &changing : kChangingSteps) {
      EXPECT_NE(0u, (call + " ").rfind(changing, 0)) << call;
    }
  }
}

TEST_F(FlowTest, RenderRunsTheChecksAndAssemblyThenWritesTheFiles) {
  cfg.Purge = true; // a purge flag on the same line changes nothing
  runRenderWith(cfg, steps, {"https://gw", "t"}, "/tmp/out");
  EXPECT_TRUE(log::Get().IsSuccess()) << kiv::testing::CapturedText();
  const std::vector<std::string> want{"SanityCheck",
                                      "LoadComponents",
                                      "ApplyCommandLineValues",
                                      "PrepareRenderState /tmp/out",
                                      "ReadStationInstallationData",
                                      "LoadExistingIdentity",
                                      "MergeAgentsScaling",
                                      "FilterServices",
                                      "AddKerberos",
                                      "CheckComponents",
                                      "GetAllImages",
                                      "AddCustomCaDirectory",
                                      "EngineAvailable",
                                      "CheckStationNetwork",
                                      "DumpFilesInto /tmp/out"};
  EXPECT_EQ(want, steps.calls);
  EXPECT_EQ((std::vector<std::string>{"\u2713 rendering station files",
                                      "\u2713 station files written to /tmp/out"}),
            consoleLines());
}

// Every kind of station renders what its install would assemble, reading both control planes
// as the install does.
TEST_F(FlowTest, RenderOfEachStationKindAssemblesAsItsInstall) {
  struct Kind {
    const char *name;
    bool kiv, synthetics, isPublic;
  };
  for (const Kind &k : {Kind{"classic", true, false, false}, Kind{"synthetics", false, true, false},
                        Kind{"both", true, true, false}, Kind{"public", true, false, true},
                        Kind{"public synthetics", false, true, true}}) {
    SCOPED_TRACE(k.name);
    kiv::testing::InstallCapturingLogger();
    cfg.type.kiv = k.kiv;
    cfg.type.synthetics = k.synthetics;
    cfg.type.isPublic = k.isPublic;
    FakeStationSteps install;
    runInstallWith(cfg, install, {"https://gw", "t"});
    FakeStationSteps render;
    runRenderWith(cfg, render, {"https://gw", "t"}, "/r");
    EXPECT_TRUE(log::Get().IsSuccess()) << kiv::testing::CapturedText();
    expectNothingChanged(render);
    // The assembly's calls are the install's up to its image list, with the host writes
    // redirected below the directory.
    std::vector<std::string> assembly;
    for (const auto &call : install.calls) {
      if (call == "GetAllImages") {
        break;
      }
      assembly.push_back(call == "PrepareLocalState" ? "PrepareRenderState /r"
                         : call == "LoadIdentity"    ? "LoadExistingIdentity"
                         : call == "DumpNginxConfig" ? "DumpNginxConfigInto /r"
                                                     : call);
    }
    const std::vector<std::string> head(render.calls.begin(),
                                        render.calls.begin() + static_cast<long>(assembly.size()));
    EXPECT_EQ(assembly, head);
    EXPECT_EQ("DumpFilesInto /r", render.calls.back());
  }
}

TEST_F(FlowTest, RenderStopsAtTheFirstFailureWithoutSavingOrReporting) {
  for (const std::string failing :
       {"SanityCheck", "ApplyCommandLineValues", "PrepareRenderState",
        "ReadStationInstallationData", "LoadExistingIdentity", "ReadSyntheticsInstallationData",
        "AddKerberos", "DumpNginxConfigInto", "CheckComponents", "AddCustomCaDirectory",
        "CheckStationNetwork", "DumpFilesInto"}) {
    SCOPED_TRACE(failing);
    kiv::testing::InstallCapturingLogger();
    cfg.type.synthetics = true;
    cfg.type.isPublic = true;
    steps = FakeStationSteps{};
    steps.failing = {failing};
    runRenderWith(cfg, steps, {"https://gw", "t"}, "/r");
    EXPECT_FALSE(log::Get().IsSuccess());
    expectNothingChanged(steps);
    EXPECT_EQ(failing, steps.calls.back().substr(0, steps.calls.back().find(' ')));
    EXPECT_FALSE(hasLine("\u2713 station files written to /r"));
    EXPECT_EQ(failing == "DumpFilesInto", hasLine("\u2718 rendering station files"));
  }
}

// A check is a render followed by the comparison with the host; its outcome decides the exit
// status.
TEST_F(FlowTest, CheckRendersThenComparesAndChangesNothing) {
  const ChangePlan oneChange = {{"file", "change", "/opt/kiv/.env", "", "A=1\n", "A=2\n"}};
  struct Case {
    const char *name;
    ChangePlan plan;
    bool json;
    CheckOutcome outcome;
    std::string out;
    std::string lastLine;
  };
  const Case cases[] = {
      {"nothing", {}, false, CheckOutcome::Unchanged, "", "\u2713 nothing would change"},
      {"a change", oneChange, false, CheckOutcome::Changed, "change file /opt/kiv/.env\n",
       "\u2713 1 change would be made"},
      {"nothing as JSON",
       {},
       true,
       CheckOutcome::Unchanged,
       "{\n  \"changed\": false,\n  \"changes\": []\n}\n",
       "\u2713 nothing would change"},
      {"a change as JSON", oneChange, true, CheckOutcome::Changed, PlanJson(oneChange),
       "\u2713 1 change would be made"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::InstallCapturingLogger();
    steps = FakeStationSteps{};
    steps.plan = c.plan;
    cfg.CheckJson = c.json;
    std::ostringstream out;
    EXPECT_EQ(runCheckWith(cfg, steps, {"https://gw", "t"}, "/c", out), c.outcome);
    EXPECT_TRUE(log::Get().IsSuccess()) << kiv::testing::CapturedText();
    expectNothingChanged(steps);
    EXPECT_EQ(steps.calls.back(), "PlanChanges /c");
    EXPECT_EQ(steps.plannedImages, steps.images);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(consoleLines().back(), c.lastLine);
  }
}

// The secrets are masked in each field, so the document stays valid JSON whatever they look like.
TEST_F(FlowTest, CheckJsonStaysOneDocumentWithAnySecret) {
  for (const std::string secret : {"a", "\"", "\\", "false", "null", "changed", "\": 1, \"x"}) {
    SCOPED_TRACE(secret);
    kiv::testing::InstallCapturingLogger();
    steps = FakeStationSteps{};
    steps.plan = {{"file", "change", "/opt/kiv/" + secret, "", "T=" + secret + "\n", "T=\n"}};
    cfg.CheckJson = true;
    cfg.station.token = secret;
    std::ostringstream out;
    EXPECT_EQ(runCheckWith(cfg, steps, {"https://gw", "t"}, "/c", out), CheckOutcome::Changed);
    nlohmann::json doc = nlohmann::json::parse(out.str(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << out.str();
    EXPECT_EQ(doc["changed"], true);
    ASSERT_EQ(doc["changes"].size(), 1u) << out.str();
    const auto &change = doc["changes"][0];
    EXPECT_EQ(change["kind"], "file");
    EXPECT_EQ(change["subject"], "/opt/kiv/" + std::string(text::kRedacted));
    EXPECT_EQ(change["before"], "T=" + std::string(text::kRedacted) + "\n");
    EXPECT_EQ(change["after"], "T=\n");
  }
  cfg.station.token.clear();
}

TEST_F(FlowTest, CheckFailsAtAnyStageWithoutAVerdict) {
  for (const std::string failing :
       {"SanityCheck", "ReadStationInstallationData", "LoadExistingIdentity", "CheckComponents",
        "CheckStationNetwork", "DumpFilesInto", "PlanChanges"}) {
    SCOPED_TRACE(failing);
    kiv::testing::InstallCapturingLogger();
    steps = FakeStationSteps{};
    steps.failing = {failing};
    steps.plan = {{"station", "start", "containers", "", {}, {}}};
    cfg.CheckJson = true;
    std::ostringstream out;
    EXPECT_EQ(runCheckWith(cfg, steps, {"https://gw", "t"}, "/c", out), CheckOutcome::Error);
    EXPECT_FALSE(log::Get().IsSuccess());
    expectNothingChanged(steps);
    EXPECT_EQ(out.str(), "") << "no document that a script could take for a verdict";
    EXPECT_EQ(steps.calls.back().substr(0, steps.calls.back().find(' ')), failing);
  }
}

// Uninstall: who is told, what is kept when containers cannot go, and the end line whatever
// the later steps gave.
struct UninstallCase {
  std::string name;
  bool kiv = true;
  bool isPublic = false;
  bool offline = false;
  bool purge = false;
  std::string failing;
  std::vector<std::string> calls;
  std::string lastLine;
  bool success = true;
};

class UninstallFlow : public FlowTest, public ::testing::WithParamInterface<UninstallCase> {};

TEST_P(UninstallFlow, RunsTheStepsItShould) {
  const UninstallCase &c = GetParam();
  cfg.type.kiv = c.kiv;
  cfg.type.isPublic = c.isPublic;
  cfg.Offline = c.offline;
  cfg.Purge = c.purge;
  if (!c.failing.empty()) {
    steps.failing = {c.failing};
  }
  runUninstallWith(cfg, steps);
  EXPECT_EQ(c.calls, steps.calls);
  const auto lines = consoleLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("== Uninstalling", lines.front());
  EXPECT_EQ(c.lastLine, lines.back()) << ::testing::PrintToString(lines);
  EXPECT_EQ(c.success, log::Get().IsSuccess()) << kiv::testing::CapturedText();
}

const std::vector<std::string> kRemove{
    "EngineAvailable",  "StopStation",     "ExplicitlyStopAndRemoveAllContainers",
    "DeleteAllVolumes", "UninstallSyslog", "UninstallSystemdService"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UninstallFlow,
    ::testing::Values(
        UninstallCase{"Classic", true, false, false, false, "",
                      concat(concat({"ReadStationInstallationData"}, kRemove),
                             {"ReportUninstallation", "DeleteSavedState"}),
                      "\u2713 uninstallation finished"},
        UninstallCase{"Purge", true, false, false, true, "",
                      concat(concat({"ReadStationInstallationData"}, kRemove),
                             {"DeleteUnusedImages", "ReportUninstallation", "DeleteSavedState"}),
                      "\u2713 uninstallation finished"},
        UninstallCase{"Offline", true, false, true, false, "",
                      concat(kRemove, {"DeleteSavedState"}), "\u2713 uninstallation finished"},
        UninstallCase{"PureSynthetics", false, false, false, false, "",
                      concat(kRemove, {"DeleteSavedState"}), "\u2713 uninstallation finished"},
        UninstallCase{
            "PublicClassicReadsButDoesNotReport", true, true, false, false, "",
            concat(concat({"ReadStationInstallationData"}, kRemove), {"DeleteSavedState"}),
            "\u2713 uninstallation finished"},
        UninstallCase{"StationApiUnreadable",
                      true,
                      false,
                      false,
                      false,
                      "ReadStationInstallationData",
                      {"ReadStationInstallationData"},
                      "== Uninstalling",
                      false},
        UninstallCase{"NoEngine",
                      true,
                      false,
                      false,
                      false,
                      "EngineAvailable",
                      {"ReadStationInstallationData", "EngineAvailable"},
                      "== Uninstalling",
                      false},
        UninstallCase{"ContainerCannotBeRemoved",
                      true,
                      false,
                      false,
                      false,
                      "ExplicitlyStopAndRemoveAllContainers",
                      {"ReadStationInstallationData", "EngineAvailable", "StopStation",
                       "ExplicitlyStopAndRemoveAllContainers"},
                      "\u26a0\ufe0f could not uninstall all components",
                      false},
        UninstallCase{"VolumeCannotBeRemoved",
                      true,
                      false,
                      false,
                      false,
                      "DeleteAllVolumes",
                      {"ReadStationInstallationData", "EngineAvailable", "StopStation",
                       "ExplicitlyStopAndRemoveAllContainers", "DeleteAllVolumes"},
                      "\u26a0\ufe0f could not uninstall all components",
                      false},
        UninstallCase{"ComposeStopFailureIsNotExamined", true, false, false, false, "StopStation",
                      concat(concat({"ReadStationInstallationData"}, kRemove),
                             {"ReportUninstallation", "DeleteSavedState"}),
                      "\u2713 uninstallation finished", false},
        UninstallCase{"SyslogFailureGoesOn", true, false, false, false, "UninstallSyslog",
                      concat(concat({"ReadStationInstallationData"}, kRemove),
                             {"ReportUninstallation", "DeleteSavedState"}),
                      "\u2713 uninstallation finished", false},
        UninstallCase{"DeleteFailureStillFinishes", true, false, false, false, "DeleteSavedState",
                      concat(concat({"ReadStationInstallationData"}, kRemove),
                             {"ReportUninstallation", "DeleteSavedState"}),
                      "\u2713 uninstallation finished", false}),
    [](const auto &param) { return param.param.name; });

TEST_F(FlowTest, UninstallPurgeAsksForNoImageToBeKept) {
  cfg.Purge = true;
  runUninstallWith(cfg, steps);
  EXPECT_EQ("127.0.0.2", steps.purgedRegistry);
  EXPECT_TRUE(steps.neededImages.empty());
  EXPECT_TRUE(hasLine("\u2713 purging images"));
}

TEST_F(FlowTest, UninstallOfflineWarnsAndReportsNothing) {
  cfg.Offline = true;
  runUninstallWith(cfg, steps);
  EXPECT_TRUE(kiv::testing::Logged(
      "WARN", "will not report status to the KIV core, please delete the station manually from "
              "the UI"));
  EXPECT_FALSE(hasLine("== reporting uninstallation"));
  EXPECT_TRUE(log::Get().IsSuccess());
}

TEST_F(FlowTest, UninstallReportFailureIsAWarning) {
  steps.failing = {"ReportUninstallation"};
  runUninstallWith(cfg, steps);
  EXPECT_TRUE(hasLine("\u26a0\ufe0f status not reported"));
  EXPECT_TRUE(steps.Called("DeleteSavedState"));
}

// Start and stop refuse a host without a saved installation before anything else.
TEST_F(FlowTest, StartAndStopNeedASavedInstallation) {
  for (auto run : {runStartWith, runStopWith}) {
    kiv::testing::InstallCapturingLogger();
    steps.calls.clear();
    run(cfg, steps);
    EXPECT_TRUE(steps.calls.empty());
    EXPECT_FALSE(log::Get().IsSuccess());
    const auto captured = log::Get().Captured();
    ASSERT_EQ(1u, captured.size()) << kiv::testing::CapturedText();
    EXPECT_EQ("ERROR\tinstallation not found, please run either install or update command",
              captured[0]);
  }
}

TEST_F(FlowTest, StartBringsTheStationUp) {
  cfg.general.Installed = true;
  runStartWith(cfg, steps);
  EXPECT_EQ((std::vector<std::string>{"LoadComponents", "ApplyCommandLineValues", "FilterServices",
                                      "EngineCheck", "StartStation", "RunUpdateContainerCaCerts"}),
            steps.calls);
  EXPECT_EQ((std::vector<std::string>{"\u2713 starting containers", "\u2713 station started"}),
            consoleLines());
}

TEST_F(FlowTest, StartFailures) {
  cfg.general.Installed = true;
  for (const std::string failing :
       {"ApplyCommandLineValues", "EngineCheck", "StartStation", "RunUpdateContainerCaCerts"}) {
    kiv::testing::InstallCapturingLogger();
    steps.calls.clear();
    steps.failing = {failing};
    runStartWith(cfg, steps);
    EXPECT_FALSE(log::Get().IsSuccess()) << failing;
    EXPECT_FALSE(hasLine("\u2713 station started")) << failing;
    const bool started = failing == "StartStation" || failing == "RunUpdateContainerCaCerts";
    EXPECT_EQ(started, hasLine("\u2718 starting containers")) << failing;
    EXPECT_EQ(failing == "RunUpdateContainerCaCerts", steps.Called("RunUpdateContainerCaCerts"))
        << failing;
  }
}

TEST_F(FlowTest, StopTakesTheStationDown) {
  cfg.general.Installed = true;
  runStopWith(cfg, steps);
  EXPECT_EQ((std::vector<std::string>{"EngineCheck", "StopStation"}), steps.calls);
  EXPECT_EQ((std::vector<std::string>{"\u2713 stopping old containers", "\u2713 station stopped"}),
            consoleLines());
}

TEST_F(FlowTest, StopFallsBackToExplicitRemoval) {
  cfg.general.Installed = true;
  steps.failing = {"StopStation"};
  runStopWith(cfg, steps);
  EXPECT_TRUE(steps.Called("ExplicitlyStopAndRemoveAllContainers"));
  // The compose tool's failure has been logged, so the station is not reported as stopped.
  EXPECT_TRUE(hasLine("\u2713 stopping old containers"));
  EXPECT_FALSE(hasLine("\u2713 station stopped"));
  EXPECT_TRUE(kiv::testing::Logged("DEBUG", "stop failed"));

  kiv::testing::InstallCapturingLogger();
  steps.failing.insert("ExplicitlyStopAndRemoveAllContainers");
  runStopWith(cfg, steps);
  EXPECT_TRUE(hasLine("\u2718 stopping old containers"));
}

// A signal during a stage lets that stage end (a cut child fails it), starts nothing after it,
// runs the finishing steps as for a failure, and leaves as the last word what state the station
// is in and what to run.
struct InterruptCase {
  std::string name;
  void (*run)(const config::Configuration &, StationSteps &);
  std::string during; // the call the signal arrives in
  bool cut;           // that call fails, as a killed child makes it
  bool installed = true;
  bool pullFirst = false;
  std::vector<std::string> ran;    // calls made after or besides the interrupted one
  std::vector<std::string> notRan; // calls the interrupt prevented
  std::string conclusion;
};

void installFlow(const config::Configuration &cfg, StationSteps &steps) {
  runInstallWith(cfg, steps, {"https://gw", "t"});
}

class InterruptedFlow : public FlowTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptedFlow, FinishesAndSaysWhatToRun) {
  const InterruptCase &c = GetParam();
  cfg.general.Installed = c.installed;
  steps.interruptedDuring = c.during;
  steps.engineConfigurationChanges = !c.pullFirst;
  if (c.cut) {
    steps.failing = {c.during};
  }
  c.run(cfg, steps);
  EXPECT_FALSE(log::Get().IsSuccess());
  for (const auto &call : c.ran) {
    EXPECT_TRUE(steps.Called(call)) << call << " in " << ::testing::PrintToString(steps.calls);
  }
  // Whole calls, so that "StartStation" is not found in "StartStationInstallation"; a prefix
  // only for the two saves.
  for (const auto &call : c.notRan) {
    const bool made = call == "Save" ? steps.Called("Save ")
                                     : std::count(steps.calls.begin(), steps.calls.end(), call) > 0;
    EXPECT_FALSE(made) << call << " in " << ::testing::PrintToString(steps.calls);
  }
  EXPECT_FALSE(steps.Called("EndStationInstallation true"));
  EXPECT_FALSE(steps.Called("Save true"));
  EXPECT_EQ(c.conclusion, log::Get().RememberedMessage());
}

const std::vector<std::string> kNothingAfterStop{"InstallSystemdService", "DumpComposeFile",
                                                 "StartStation"};

INSTANTIATE_TEST_SUITE_P(
    Stages, InterruptedFlow,
    ::testing::Values(
        InterruptCase{"PullAfterStop",
                      installFlow,
                      "PullAllImages",
                      true,
                      true,
                      false,
                      {"StopStation", "EndStationInstallation false", "Save false"},
                      kNothingAfterStop,
                      "interrupted during pulling images: the station is stopped; run "
                      "`kiv-installer update` to finish"},
        // Before the old station is touched, neither it nor its saved installation changes.
        InterruptCase{"PullBeforeStop",
                      installFlow,
                      "PullAllImages",
                      true,
                      true,
                      true,
                      {"EndStationInstallation false"},
                      concat({"StopStation", "Save"}, kNothingAfterStop),
                      "interrupted during pulling images: the old station still runs; run "
                      "`kiv-installer update` to finish"},
        InterruptCase{"ComposeStop",
                      installFlow,
                      "StopStation",
                      true,
                      true,
                      false,
                      {"EndStationInstallation false", "Save false"},
                      {"ExplicitlyStopAndRemoveAllContainers", "ReconfigureEngine"},
                      "interrupted during stopping old containers: the station is partly "
                      "stopped; run `kiv-installer update` to finish"},
        // The engine's restart with its rollback is never cut; the next stage does not start.
        InterruptCase{"EngineRestart",
                      installFlow,
                      "ReconfigureEngine",
                      false,
                      true,
                      false,
                      {"Save false"},
                      {"PullAllImages"},
                      "interrupted during reconfiguring engine: the station is stopped; run "
                      "`kiv-installer update` to finish"},
        // The file writes of a stage all finish.
        InterruptCase{"FileWrites",
                      installFlow,
                      "DumpEnvFile",
                      false,
                      true,
                      false,
                      {"DumpBrowsersFile", "InstallSyslog", "Save false"},
                      {"StartStation"},
                      "interrupted during generating compose files: the station is stopped; run "
                      "`kiv-installer update` to finish"},
        InterruptCase{"ContainersStart",
                      installFlow,
                      "StartStation",
                      true,
                      true,
                      false,
                      {"EndStationInstallation false", "Save false"},
                      {"RunUpdateContainerCaCerts", "DeleteSynthetics"},
                      "interrupted during starting containers: the station is partly started; "
                      "run `kiv-installer update` to finish"},
        // A first install stopped before anything is saved is run again as an install.
        InterruptCase{"FirstInstallChecks",
                      installFlow,
                      "SanityCheck",
                      false,
                      false,
                      false,
                      {},
                      {"LoadComponents", "StartStationInstallation", "Save"},
                      "interrupted during preparing the installation: no container of the "
                      "station was touched; run `kiv-installer install` to finish"},
        InterruptCase{"FirstInstallAfterIdentity",
                      installFlow,
                      "LoadIdentity",
                      false,
                      false,
                      false,
                      {"Save false"},
                      {"StartStationInstallation", "StopStation"},
                      "interrupted during preparing the installation: no container of the "
                      "station was touched; run `kiv-installer update` to finish"},
        InterruptCase{"UninstallContainers",
                      runUninstallWith,
                      "StopStation",
                      true,
                      true,
                      false,
                      {},
                      {"ExplicitlyStopAndRemoveAllContainers", "DeleteSavedState"},
                      "interrupted during removing containers: the station is partly removed; "
                      "run `kiv-installer uninstall` to finish"},
        InterruptCase{"UninstallFiles",
                      runUninstallWith,
                      "UninstallSyslog",
                      false,
                      true,
                      false,
                      {},
                      {"UninstallSystemdService", "DeleteSavedState"},
                      "interrupted during removing the syslog configuration: the containers are "
                      "removed, some of the installation's files remain; run `kiv-installer "
                      "uninstall` to finish"},
        InterruptCase{"Start",
                      runStartWith,
                      "StartStation",
                      true,
                      true,
                      false,
                      {},
                      {"RunUpdateContainerCaCerts"},
                      "interrupted during starting containers: the station is partly started; "
                      "run `kiv-installer start` to finish"},
        InterruptCase{"StartChecks",
                      runStartWith,
                      "EngineCheck",
                      false,
                      true,
                      false,
                      {},
                      {"StartStation"},
                      "interrupted during preparing the start: no container was started; run "
                      "`kiv-installer start` to finish"},
        InterruptCase{"Stop",
                      runStopWith,
                      "StopStation",
                      true,
                      true,
                      false,
                      {},
                      {"ExplicitlyStopAndRemoveAllContainers"},
                      "interrupted during stopping old containers: the station is partly "
                      "stopped; run `kiv-installer stop` to finish"}),
    [](const auto &param) { return param.param.name; });

} // namespace
} // namespace kiv::cmd
