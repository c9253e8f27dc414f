/*
 * Turns station reports into metrics text and checks it twice: sample by sample against expected
 * values, and as a whole with promtool, which has to be installed. The fixture supplies a
 * configuration holding two secrets and the installer's version data, and the tests vary the
 * report, the expected count and the last run. Separate tests cover the conversion of log stamps
 * to seconds and the atomic write into a directory.
 */
#include "cmd/status_metrics.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>

#include "app/host/atomic_file.h"
#include "app/host/process_runner.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::cmd {
namespace {

using engine::ContainerReport;
using engine::StationReport;

ContainerReport ReportedContainer(const std::string &component, const std::string &state,
                                  const std::string &health = "", int64_t restarts = 0) {
  return ContainerReport{"kiv-" + component + "-1",
                         component,
                         "127.0.0.2/kiv/" + component + ":1",
                         state,
                         health,
                         restarts};
}

// The samples of the text, "name{labels}" to value; comments left out.
std::map<std::string, std::string> MetricSamples(const std::string &text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // The value starts after the last blank, since a label value may contain blanks itself.
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// promtool reads the metrics from its standard input.
host::ProcessResult Promtool(const std::string &text) {
  // The temporary directory must live until Run has returned, because the shell opens the file
  // from there.
  kiv::testing::TempDir dir;
  kiv::testing::WriteFile(dir / "metrics.prom", text);
  host::ProcessRequest request;
  request.argv = {"sh", "-c", "exec promtool check metrics <\"$0\"",
                  (dir / "metrics.prom").string()};
  request.deadline = std::chrono::seconds(60);
  return host::SystemProcessRunner().Run(request);
}

class StatusMetricsTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    cfg.general.Installed = true;
    cfg.type.engine = "docker";
    // The token and the proxy password give the masking something to find; the password turns up
    // again in an image name further down.
    cfg.station.token = "station-0001-secret-token-part";
    cfg.network.proxy.password = "proxy-pass-xyz";
    input.installerVersion = "26.12.0";
    input.installerCommit = "abc123";
  }
  config::Configuration cfg;
  StatusMetricsInput input;
};

// Each state of a station as monitoring reads it; every output passes promtool's own check.
TEST_F(StatusMetricsTest, StatesOfAStation) {
  struct Case {
    const char *what;
    bool installed;
    StationReport report;
    // The count that should exist, which can exceed the containers in the report when one has been
    // removed.
    int64_t expected;
    std::optional<LastRun> lastRun;
    std::map<std::string, std::string> want; // samples that must be there with these values
    std::vector<std::string> absent;         // sample names that must not be there
  };
  // 01:00:00.250 at +0100 is 00:00:00.250 UTC, hence the expected 1797552000.25. The false after
  // the command is what makes last_run_success 0.
  const LastRun failedUpdate{"2026-12-18T01:00:00.250+0100", "update", false, true, "x"};
  // A running container without a health check counts as healthy: redis reports no health in the
  // first row, yet two are healthy. In the second, three are expected and two reported, of which
  // only api runs and none is healthy. With the engine unreachable, the running count is still
  // written as 0, while the expected count and the container samples are left out altogether
  // rather than given a misleading value.
  const Case cases[] = {
      {"healthy",
       true,
       {{},
        {ReportedContainer("api", "running", "healthy"),
         ReportedContainer("redis", "running", "", 2)},
        true},
       2,
       LastRun{"2026-12-18T00:00:00.000Z", "install", true, false, ""},
       {{"kiv_station_installed", "1"},
        {"kiv_station_healthy", "1"},
        {"kiv_station_engine_up", "1"},
        {"kiv_station_containers_expected", "2"},
        {"kiv_station_containers_running", "2"},
        {"kiv_station_containers_healthy", "2"},
        {"kiv_station_container_up{name=\"kiv-redis-1\",component=\"redis\",image=\"127.0.0.2/"
         "kiv/redis:1\"}",
         "1"},
        {"kiv_station_container_restarts_total{name=\"kiv-redis-1\",component=\"redis\",image="
         "\"127.0.0.2/kiv/redis:1\"}",
         "2"},
        {"kiv_station_last_run_timestamp_seconds{command=\"install\"}", "1797552000"},
        {"kiv_station_last_run_success{command=\"install\"}", "1"},
        {"kiv_station_installer_info{version=\"26.12.0\",commit=\"abc123\"}", "1"}},
       {}},
      {"one unhealthy, one missing, the last update failed",
       true,
       {{},
        {ReportedContainer("api", "running", "unhealthy"), ReportedContainer("redis", "exited")},
        true},
       3,
       failedUpdate,
       {{"kiv_station_healthy", "0"},
        {"kiv_station_containers_expected", "3"},
        {"kiv_station_containers_running", "1"},
        {"kiv_station_containers_healthy", "0"},
        {"kiv_station_container_up{name=\"kiv-redis-1\",component=\"redis\",image=\"127.0.0.2/"
         "kiv/redis:1\"}",
         "0"},
        {"kiv_station_last_run_timestamp_seconds{command=\"update\"}", "1797552000.25"},
        {"kiv_station_last_run_success{command=\"update\"}", "0"}},
       {}},
      {"engine unreachable",
       true,
       {{}, {}, false},
       0,
       std::nullopt,
       {{"kiv_station_installed", "1"},
        {"kiv_station_healthy", "0"},
        {"kiv_station_engine_up", "0"},
        {"kiv_station_containers_running", "0"}},
       {"kiv_station_containers_expected", "kiv_station_container_up",
        "kiv_station_last_run_success"}},
      {"not installed",
       false,
       {{}, {}, true},
       0,
       std::nullopt,
       {{"kiv_station_installed", "0"}, {"kiv_station_healthy", "0"}},
       {"kiv_station_last_run_timestamp_seconds", "kiv_station_last_run_success"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The configuration and the input are shared by all rows, so every field a row varies is set
    // again here.
    cfg.general.Installed = c.installed;
    input.expected = c.expected;
    input.lastRun = c.lastRun;
    const std::string text = StatusMetrics(cfg, c.report, input);
    const auto samples = MetricSamples(text);
    for (const auto &[name, value] : c.want) {
      auto found = samples.find(name);
      ASSERT_NE(found, samples.end()) << name << " in\n" << text;
      EXPECT_EQ(found->second, value) << name;
    }
    for (const auto &name : c.absent) {
      // The line feed ties the name to the start of a line, so "# HELP" and "# TYPE" lines do not
      // count, and leaving out the labels matches a sample whatever labels it has.
      EXPECT_EQ(text.find("\n" + name), std::string::npos) << name << " in\n" << text;
    }
    auto checked = Promtool(text);
    EXPECT_TRUE(checked.Ok()) << checked.output << checked.errorOutput << "\n" << text;
    // Remarks on style are unwelcome too, so the output has to be empty besides the run being
    // successful.
    EXPECT_EQ(checked.output + checked.errorOutput, "") << text;
  }
}

// Without a recorded last run, the saved installation's time stands for it, with no success.
TEST_F(StatusMetricsTest, SavedInstallationTimeWhenNoRunIsRecorded) {
  // With no last run set, the command label reads "unknown", and the success sample is missing
  // because nothing tells how that run ended.
  input.savedTime = 1797552000;
  const std::string text = StatusMetrics(cfg, {{}, {}, true}, input);
  const auto samples = MetricSamples(text);
  EXPECT_EQ(samples.at("kiv_station_last_run_timestamp_seconds{command=\"unknown\"}"),
            "1797552000");
  EXPECT_EQ(samples.count("kiv_station_last_run_success{command=\"unknown\"}"), 0u);
}

// Label values are what containers and images are called: a quote, a backslash or a line feed
// cannot break a line, and a secret the installation knows is masked.
TEST_F(StatusMetricsTest, LabelValuesAreEscapedAndMasked) {
  ContainerReport odd = ReportedContainer("api", "running");
  odd.name = "a\"b\\c\nd";
  odd.image = "registry.example/u:proxy-pass-xyz@kiv/api:1";
  const std::string text = StatusMetrics(cfg, {{}, {odd}, true}, input);
  EXPECT_NE(text.find("name=\"a\\\"b\\\\c\\nd\""), std::string::npos) << text;
  EXPECT_EQ(text.find("proxy-pass-xyz"), std::string::npos) << text;
  auto checked = Promtool(text);
  EXPECT_TRUE(checked.Ok()) << checked.output << checked.errorOutput << "\n" << text;
}

TEST(LogTimestampSecondsTest, StampsOfTheDetailedLog) {
  // The offset is subtracted to reach UTC: 01:00:00.500 at +0100 gives 0.5, and midnight at -0530
  // gives 5.5 hours, or 19800 seconds. The fraction may be missing, but a time and a complete zone
  // are required, and nothing may follow them.
  const std::pair<const char *, std::optional<double>> cases[] = {
      {"1970-01-01T00:00:00.000Z", 0.0},
      {"1970-01-01T01:00:00.500+0100", 0.5},
      {"1970-01-01T00:00:00.000-0530", 19800.0},
      {"2026-12-18T00:00:00Z", 1797552000.0},
      {"2026-12-18", std::nullopt},
      {"2026-12-18T00:00:00.000", std::nullopt},
      {"2026-12-18T00:00:00.000+01", std::nullopt},
      {"2026-12-18T00:00:00.000Z trailing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &[stamp, want] : cases) {
    // Comparing doubles exactly works here because whole seconds and halves have exact binary
    // forms.
    EXPECT_EQ(LogTimestampSeconds(stamp), want) << stamp;
  }
}

// The exporter's directory may belong to another user: a link at the directory's name is not
// followed, and the file is replaced whole with mode 0644.
TEST(WriteFileAtomicInDirectoryTest, WritesWholeAndRefusesALinkedDirectory) {
  kiv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "textfile");
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "link");
  std::string reason;
  ASSERT_TRUE(host::WriteFileAtomicInDirectory((dir / "textfile").string(), "kiv.prom", "a 1\n",
                                               0644, &reason))
      << reason;
  // The second write to the same name shows that an existing file is replaced, not appended to or
  // refused.
  ASSERT_TRUE(host::WriteFileAtomicInDirectory((dir / "textfile").string(), "kiv.prom", "a 2\n",
                                               0644, &reason))
      << reason;
  EXPECT_EQ(kiv::testing::ReadFile(dir / "textfile/kiv.prom"), "a 2\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "textfile/kiv.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // One entry in the directory means that the file's temporary predecessor is gone after both
  // writes.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "textfile"),
                          std::filesystem::directory_iterator()),
            1)
      << "a temporary file left";

  EXPECT_FALSE(host::WriteFileAtomicInDirectory((dir / "link").string(), "kiv.prom", "a 1\n", 0644,
                                                &reason));
  EXPECT_NE(reason.find("open " + (dir / "link").string()), std::string::npos) << reason;
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
  // The name must be a plain file name: these are empty, name a directory, or lead into another
  // one.
  for (const char *name : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(
        host::WriteFileAtomicInDirectory((dir / "textfile").string(), name, "x", 0644, &reason))
        << name;
  }
}

} // namespace
} // namespace kiv::cmd
