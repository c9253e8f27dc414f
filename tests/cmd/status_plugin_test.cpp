/*
 * Feeds station reports to the monitoring plugin's verdict and compares the status and the exact
 * line of text. One parameterised test runs a table of stations; a separate test covers the
 * verdict for a state that could not be determined. Since the whole line is compared, any change
 * of wording or counts has to be made in the table as well.
 */
#include "cmd/status_plugin.h"

#include <gtest/gtest.h>

namespace kiv::cmd {
namespace {

// All containers share one name, which is enough because the expected lines give counts and no
// names.
engine::ContainerReport ReportedContainer(const std::string &state,
                                          const std::string &health = "") {
  engine::ContainerReport c;
  c.name = "kiv-x";
  c.state = state;
  c.health = health;
  return c;
}

struct VerdictCase {
  // This becomes part of the test's name, so it must be unique in the table and made of letters,
  // digits or underscores, as GoogleTest demands.
  const char *name;
  bool installed;
  bool engineAnswers;
  std::vector<engine::ContainerReport> containers;
  // Kept apart from the list of containers so that a row can expect more than the engine reports.
  int64_t expected;
  PluginStatus status;
  const char *line;
};

class PluginVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(PluginVerdictTest, JudgesTheStationAsMonitoringReadsIt) {
  const VerdictCase &c = GetParam();
  engine::StationReport report;
  report.ok = c.engineAnswers;
  report.containers = c.containers;
  PluginVerdict verdict = StatusPluginVerdict(c.installed, report, c.expected);
  EXPECT_EQ(c.status, verdict.status);
  EXPECT_EQ(c.line, verdict.line);
}

// No health text stands for a container without a health check; while it runs, it counts as
// healthy.
const auto kRunningContainer = ReportedContainer("running");
const auto kHealthyContainer = ReportedContainer("running", "healthy");

// The "containers" figure is the expected count, the other two come from the report. A starting
// container is running but not yet healthy, so it lowers "healthy" and gives a warning; beside an
// unhealthy one it is not counted as failed, hence "1 of 2". A missing container is found by
// subtraction: 3 expected less 2 good ones leaves 1. An exited one without a health check is not
// healthy either. The counts are dropped when the engine does not answer or nothing is installed,
// even though 13 were expected in the former.
INSTANTIATE_TEST_SUITE_P(
    Stations, PluginVerdictTest,
    testing::Values(
        VerdictCase{"AllRunningAndHealthy",
                    true,
                    true,
                    {kRunningContainer, kHealthyContainer},
                    2,
                    PluginStatus::Ok,
                    "KIV STATION OK - 2 station containers running and healthy | "
                    "containers=2;;;0 running=2;;;0 healthy=2;;;0"},
        VerdictCase{"HealthCheckStillStarting",
                    true,
                    true,
                    {kRunningContainer, ReportedContainer("running", "starting")},
                    2,
                    PluginStatus::Warning,
                    "KIV STATION WARNING - 1 of 2 station containers not judged by their health "
                    "check yet | containers=2;;;0 running=2;;;0 healthy=1;;;0"},
        // A failing container outweighs one still starting.
        VerdictCase{
            "UnhealthyBesideStarting",
            true,
            true,
            {ReportedContainer("running", "unhealthy"), ReportedContainer("running", "starting")},
            2,
            PluginStatus::Critical,
            "KIV STATION CRITICAL - 1 of 2 station containers not running or not healthy "
            "| containers=2;;;0 running=2;;;0 healthy=0;;;0"},
        VerdictCase{"OneExited",
                    true,
                    true,
                    {kRunningContainer, ReportedContainer("exited")},
                    2,
                    PluginStatus::Critical,
                    "KIV STATION CRITICAL - 1 of 2 station containers not running or not healthy "
                    "| containers=2;;;0 running=1;;;0 healthy=1;;;0"},
        // Removed from the engine altogether: only the compose file's count tells.
        VerdictCase{"OneMissing",
                    true,
                    true,
                    {kRunningContainer, kHealthyContainer},
                    3,
                    PluginStatus::Critical,
                    "KIV STATION CRITICAL - 1 of 3 station containers not running or not healthy "
                    "| containers=3;;;0 running=2;;;0 healthy=2;;;0"},
        VerdictCase{"NoContainer",
                    true,
                    true,
                    {},
                    0,
                    PluginStatus::Critical,
                    "KIV STATION CRITICAL - no station container | "
                    "containers=0;;;0 running=0;;;0 healthy=0;;;0"},
        VerdictCase{"EngineDoesNotAnswer",
                    true,
                    false,
                    {},
                    13,
                    PluginStatus::Critical,
                    "KIV STATION CRITICAL - the engine cannot be asked for the station"},
        VerdictCase{"NotInstalled",
                    false,
                    true,
                    {},
                    0,
                    PluginStatus::Critical,
                    "KIV STATION CRITICAL - no station installed"}),
    [](const testing::TestParamInfo<VerdictCase> &c) { return c.param.name; });

TEST(PluginVerdictTest, UnknownKeepsItsReasonOnOneLine) {
  // The reason contains a line feed, which must come out as a blank because the verdict has to
  // stay a single line.
  PluginVerdict verdict = UnknownPluginVerdict("cannot read /opt/kiv/kiv.json:\nnot JSON");
  EXPECT_EQ(PluginStatus::Unknown, verdict.status);
  EXPECT_EQ("KIV STATION UNKNOWN - cannot read /opt/kiv/kiv.json: not JSON", verdict.line);
}

} // namespace
} // namespace kiv::cmd
