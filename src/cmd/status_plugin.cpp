/*
 * Condenses an engine report into a monitoring plugin's exit status and single output line.
 * StatusPluginVerdict tests the worst cases first and returns at the first match, taking its
 * numbers from the helpers of status.h, and Verdict builds the line for each outcome.
 */
#include "cmd/status_plugin.h"

#include <algorithm>

#include "cmd/status.h"

namespace kiv::cmd {

namespace {

const char *StateWord(PluginStatus status) {
  switch (status) {
  case PluginStatus::Ok:
    return "OK";
  case PluginStatus::Warning:
    return "WARNING";
  case PluginStatus::Critical:
    return "CRITICAL";
  case PluginStatus::Unknown:
    // Leaves the switch for the return below, which also catches a value outside the enumeration.
    break;
  }
  return "UNKNOWN";
}

PluginVerdict Verdict(PluginStatus status, const std::string &what, const std::string &perf = "") {
  std::string line = std::string("KIV STATION ") + StateWord(status) + " - " + what;
  if (!perf.empty()) {
    line += " | " + perf;
  }
  // One line whatever a reason carries.
  std::replace(line.begin(), line.end(), '\n', ' ');
  return {status, line};
}

} // namespace

PluginVerdict StatusPluginVerdict(bool installed, const engine::StationReport &report,
                                  int64_t expected) {
  if (!installed) {
    return Verdict(PluginStatus::Critical, "no station installed");
  }
  if (!report.ok) {
    return Verdict(PluginStatus::Critical, "the engine cannot be asked for the station");
  }
  const ContainerCounts counts = CountContainers(report);
  const auto listed = static_cast<int64_t>(report.containers.size());
  // With 3 expected and 2 listed the total is 3, and the missing one is counted as failing: "1 of
  // 3". Leftover containers beyond the expected number raise the total instead.
  const int64_t total = std::max(expected, listed);
  const int64_t failing = ContainersNotAsAsked(report, expected);
  // The fields after each value are warning, critical and minimum; both thresholds stay empty and
  // the minimum is 0.
  const std::string perf = "containers=" + std::to_string(total) +
                           ";;;0 running=" + std::to_string(counts.running) +
                           ";;;0 healthy=" + std::to_string(counts.healthy) + ";;;0";
  // Tested on its own because with an expected count of 0 no container counts as missing, and an
  // empty station would pass as OK.
  if (listed == 0) {
    return Verdict(PluginStatus::Critical, "no station container", perf);
  }
  if (failing > 0) {
    return Verdict(PluginStatus::Critical,
                   std::to_string(failing) + " of " + std::to_string(total) +
                       " station containers not running or not healthy",
                   perf);
  }
  if (counts.starting > 0) {
    return Verdict(PluginStatus::Warning,
                   std::to_string(counts.starting) + " of " + std::to_string(total) +
                       " station containers not judged by their health check yet",
                   perf);
  }
  return Verdict(PluginStatus::Ok,
                 std::to_string(total) + " station containers running and healthy", perf);
}

PluginVerdict UnknownPluginVerdict(const std::string &why) {
  return Verdict(PluginStatus::Unknown, why.empty() ? "the station cannot be judged" : why);
}

} // namespace kiv::cmd
