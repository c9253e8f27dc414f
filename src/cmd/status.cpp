/*
 * Shows the state of the installed station as text, as a JSON document or as a single monitoring
 * line, and can also write it as metrics to a file. runStatus gathers the inputs: the engine's
 * report, the container count derived from the compose file and the record of the last run. It
 * hands them to runStatusWith, which picks the format and afterwards logs what is wrong. An
 * expected count of 0 means throughout that the count is not known, so that only the listed
 * containers are judged. The health predicates near the top are shared by the renderers and the
 * final error lines, which keeps their verdicts consistent.
 */
#include "cmd/status.h"

#include <sys/stat.h>

#include <iomanip>

#include <nlohmann/json.hpp>

#include "app/build/version.h"
#include "app/compose/values/yaml.h"
#include "app/config/config.h"
#include "app/config/installation_paths.h"
#include "app/config/secrets.h"
#include "app/engine/engine.h"
#include "app/host/atomic_file.h"
#include "app/host/file_io.h"
#include "app/host/paths.h"
#include "app/log/logger.h"
#include "app/text/json.h"
#include "app/text/redact.h"
#include "cmd/flags.h"
#include "cmd/flows.h"
#include "cmd/root.h"
#include "cmd/status_metrics.h"
#include "cmd/status_plugin.h"

namespace kiv::cmd {

namespace {

// Joins the enabled kinds in a fixed order: kiv and staging together give "kiv, staging", and no
// flag at all gives "none".
std::string Kinds(const config::Configuration &cfg) {
  std::string kinds;
  auto add = [&](bool on, const char *name) {
    if (on) {
      kinds += kinds.empty() ? name : std::string(", ") + name;
    }
  };
  add(cfg.type.kiv, "kiv");
  add(cfg.type.synthetics, "synthetics");
  add(cfg.type.isPublic, "public");
  add(cfg.type.staging, "staging");
  return kinds.empty() ? "none" : kinds;
}

// Judges listed containers only, so the caller adds Missing for those that are gone. A container
// whose health is still "starting" counts as bad here, unlike in ContainersNotAsAsked.
int64_t Unhealthy(const engine::StationReport &report) {
  int64_t bad = 0;
  for (const auto &c : report.containers) {
    bad += ContainerHealthy(c) ? 0 : 1;
  }
  return bad;
}

// A container removed altogether is not listed at all: only the count tells.
int64_t Missing(const engine::StationReport &report, int64_t expected) {
  // The cast keeps the subtraction signed. Expected 13 with 11 listed gives 2; a surplus, or an
  // expected count of 0, gives 0 rather than a negative number.
  auto listed = static_cast<int64_t>(report.containers.size());
  return expected > listed ? expected - listed : 0;
}

// Writes the metrics for the node exporter's textfile collector: whole or not at all, readable
// by the exporter's user.
void WriteTextfile(const config::Configuration &cfg, const engine::StationReport &report,
                   int64_t expected, const std::optional<LastRun> &lastRun) {
  StatusMetricsInput input;
  input.expected = expected;
  input.lastRun = lastRun;
  struct stat saved {};
  // Without an installation, or when the file cannot be examined, savedTime keeps its default and
  // the metrics are still written.
  if (cfg.general.Installed &&
      ::stat(config::InstallationFile(cfg, cfg.application.configFileName).c_str(), &saved) == 0) {
    input.savedTime = saved.st_mtime;
  }
  auto info = build::GetInfo();
  input.installerVersion = info.Version;
  input.installerCommit = info.GitCommit;
  const std::string &file = cfg.StatusTextfile;
  // Splits the path at its last slash: "/var/lib/a.prom" becomes "/var/lib" and "a.prom", and a
  // bare "a.prom" goes to the current directory.
  size_t slash = file.rfind('/');
  std::string directory = slash == std::string::npos ? "." : file.substr(0, slash);
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  // A file directly below the root, such as "/a.prom", leaves nothing before the slash, so the
  // root has to be put back.
  if (directory.empty()) {
    directory = "/";
  }
  std::string reason;
  if (!host::WriteFileAtomicInDirectory(directory, name, StatusMetrics(cfg, report, input), 0644,
                                        &reason)) {
    log::Get().Error("cannot write the status metrics to %s: %s", file, reason);
  }
}

} // namespace

bool ContainerRunning(const engine::ContainerReport &c) {
  return c.state == "running";
}

// An empty health text is accepted, so a container that reports no health is judged by its state
// alone. "starting" is not healthy yet.
bool ContainerHealthy(const engine::ContainerReport &c) {
  return ContainerRunning(c) && (c.health.empty() || c.health == "healthy");
}

// Adds up the replicas of all services. Three services, one without a replica count, one with 3
// and one with 0, give 1 + 3 + 0 = 4. Text that cannot be parsed or has no services map gives
// nothing, which differs from an empty services map, whose count is 0.
std::optional<int64_t> ExpectedContainers(std::string_view composeFile) {
  compose::Value doc;
  std::string error;
  if (!compose::ReadYaml(composeFile, doc, error) || !doc.IsMap()) {
    return std::nullopt;
  }
  const compose::Value *services = doc.AsMap().Find("services");
  if (services == nullptr || !services->IsMap()) {
    return std::nullopt;
  }
  int64_t count = 0;
  for (const auto &[name, service] : services->AsMap()) {
    // A service counts once unless deploy.replicas holds an integer; each level is checked for
    // being a map before it is searched, so an oddly shaped entry also counts as 1.
    int64_t replicas = 1;
    const compose::Value *deploy = service.IsMap() ? service.AsMap().Find("deploy") : nullptr;
    const compose::Value *wanted =
        deploy != nullptr && deploy->IsMap() ? deploy->AsMap().Find("replicas") : nullptr;
    if (wanted != nullptr && wanted->IsInt()) {
      // A negative number is taken as 0, otherwise it would cancel out the containers of other
      // services.
      replicas = wanted->AsInt() < 0 ? 0 : wanted->AsInt();
    }
    count += replicas;
  }
  return count;
}

// The empty list is refused explicitly: with an expected count of 0 nothing would be missing, and
// the loop below would pass without having looked at a container.
bool StationHealthy(const engine::StationReport &report, int64_t expected) {
  if (!report.ok || report.containers.empty() || Missing(report, expected) > 0) {
    return false;
  }
  for (const auto &c : report.containers) {
    if (!ContainerHealthy(c)) {
      return false;
    }
  }
  return true;
}

// The counts overlap: healthy and starting containers are also in running. One healthy, one
// starting, one unhealthy but running and one exited give running 3, healthy 1, starting 1.
ContainerCounts CountContainers(const engine::StationReport &report) {
  ContainerCounts counts;
  for (const auto &c : report.containers) {
    const bool running = ContainerRunning(c);
    counts.running += running ? 1 : 0;
    counts.healthy += ContainerHealthy(c) ? 1 : 0;
    counts.starting += running && c.health == "starting" ? 1 : 0;
  }
  return counts;
}

// With 5 expected and 4 listed, of which one has exited and one is starting, the result is 2: the
// missing one and the exited one.
int64_t ContainersNotAsAsked(const engine::StationReport &report, int64_t expected) {
  int64_t bad = Missing(report, expected);
  for (const auto &c : report.containers) {
    // A health check that has not yet judged is no fault: restarting would only start the
    // wait again.
    bad += ContainerRunning(c) && c.health != "unhealthy" ? 0 : 1;
  }
  return bad;
}

std::string StatusJson(const config::Configuration &cfg, const engine::StationReport &report,
                       int64_t expected, const std::optional<LastRun> &lastRun) {
  // Each text is masked before it goes into the document: masking the finished document could
  // hit its numbers, literals and escapes, and would miss a secret in its escaped form.
  auto m = [&cfg](const std::string &text) { return config::RedactKnownSecrets(cfg, text); };
  nlohmann::ordered_json doc;
  doc["installed"] = cfg.general.Installed;
  doc["healthy"] = cfg.general.Installed && StationHealthy(report, expected);
  // Created as an object so that a host without an installation shows {} here instead of null; the
  // versions below are set up the same way.
  nlohmann::ordered_json installation = nlohmann::ordered_json::object();
  if (cfg.general.Installed) {
    installation["version"] = m(cfg.savedVersion);
    installation["engine"] = m(cfg.type.engine);
    installation["kiv"] = cfg.type.kiv;
    installation["synthetics"] = cfg.type.synthetics;
    installation["public"] = cfg.type.isPublic;
    installation["staging"] = cfg.type.staging;
    installation["environment"] = m(cfg.type.environment);
    installation["stationId"] = m(cfg.station.id);
    installation["locationId"] = m(cfg.station.locationId);
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    // Values pass two filters: the first works on the list of set values, the second masks the
    // secrets known to the configuration.
    for (const auto &value : text::RedactSetValues(cfg.InstallationValues)) {
      values.push_back(m(value));
    }
    installation["values"] = values;
  }
  doc["installation"] = installation;
  nlohmann::ordered_json engine;
  engine["kind"] = m(cfg.type.engine);
  engine["reachable"] = report.ok;
  nlohmann::ordered_json versions = nlohmann::ordered_json::object();
  for (const auto &[component, version] : report.versions) {
    versions[m(component)] = m(version);
  }
  engine["versions"] = versions;
  doc["engine"] = engine;
  // The key is left out when the count is unknown, so a reader does not take 0 for a real
  // expectation.
  if (expected > 0) {
    doc["expectedContainers"] = expected;
  }
  nlohmann::ordered_json containers = nlohmann::ordered_json::array();
  for (const auto &c : report.containers) {
    // The JSON library turns a list of pairs that each start with a string into an object, so
    // every container becomes one object and not an array of arrays.
    containers.push_back({{"name", m(c.name)},
                          {"component", m(c.component)},
                          {"image", m(c.image)},
                          {"state", m(c.state)},
                          {"health", m(c.health)},
                          {"restarts", c.restarts}});
  }
  doc["containers"] = containers;
  if (lastRun) {
    doc["lastRun"] = {{"time", m(lastRun->time)},
                      {"command", m(lastRun->command)},
                      {"success", lastRun->success},
                      {"rolledBack", lastRun->rolledBack},
                      {"conclusion", m(lastRun->conclusion)}};
  }
  // The installer's JSON writer: bytes that are no UTF-8 cannot make it throw.
  return text::DumpJson(doc, true) + "\n";
}

// Needs no configuration, so it can also be used when none could be read. It keeps the installed
// and healthy keys of StatusJson, both false, for readers that look only at those.
std::string UnreadableStatusJson(const std::string &why) {
  nlohmann::ordered_json doc;
  doc["installed"] = false;
  doc["healthy"] = false;
  doc["readable"] = false;
  doc["error"] = why;
  return text::DumpJson(doc, true) + "\n";
}

void PrintStatus(std::ostream &out, const config::Configuration &cfg,
                 const engine::StationReport &report, int64_t expected,
                 const std::optional<LastRun> &lastRun) {
  out << "installed: " << (cfg.general.Installed ? "yes" : "no") << "\n";
  if (cfg.general.Installed) {
    out << "installer version: " << cfg.savedVersion << "\n"
        << "station: " << Kinds(cfg) << ", " << cfg.type.environment << "\n"
        << "station id: " << cfg.station.id << "\n";
    for (const auto &value : text::RedactSetValues(cfg.InstallationValues)) {
      out << "value: " << config::RedactKnownSecrets(cfg, value) << "\n";
    }
  }
  if (lastRun) {
    out << "last run: " << lastRun->command << " at " << lastRun->time << ", "
        << (lastRun->success ? "succeeded" : "failed")
        << (lastRun->rolledBack ? ", the previous station was put back" : "");
    if (!lastRun->conclusion.empty()) {
      out << " (" << config::RedactKnownSecrets(cfg, lastRun->conclusion) << ")";
    }
    out << "\n";
  }
  out << "engine: " << cfg.type.engine;
  for (const auto &[component, version] : report.versions) {
    out << ", " << component << " " << version;
  }
  out << (report.ok ? "" : " (not reachable)") << "\n";
  if (report.containers.empty()) {
    out << "containers: none\n";
    return;
  }
  out << "containers:";
  // Gives for example "containers: 11 of 13 expected"; with an unknown count the heading stands
  // alone.
  if (expected > 0) {
    out << " " << report.containers.size() << " of " << expected << " expected";
  }
  out << "\n";
  for (const auto &c : report.containers) {
    // The left alignment stays set on the stream, but a width applies to the next item only and is
    // therefore repeated. Widths are minimums: a longer name shifts the columns and is not cut.
    // The image comes last because it is not padded.
    out << "  " << std::left << std::setw(16) << c.component << " " << std::setw(32) << c.name
        << " " << std::setw(10) << c.state << " " << std::setw(10)
        << (c.health.empty() ? "-" : c.health) << " restarts " << c.restarts << "  " << c.image
        << "\n";
  }
}

void runStatusWith(std::ostream &out, const config::Configuration &cfg,
                   const engine::StationReport &report, int64_t expected,
                   const std::optional<LastRun> &lastRun) {
  // Plugin mode is handled first and returns early: the verdict's number becomes the exit status,
  // and the error lines further down are not logged.
  if (cfg.StatusPlugin) {
    PluginVerdict verdict = StatusPluginVerdict(cfg.general.Installed, report, expected);
    out << verdict.line << "\n" << std::flush;
    NoteDocumentWritten();
    SetSuccessExitStatus(static_cast<int>(verdict.status));
    if (!cfg.StatusTextfile.empty()) {
      WriteTextfile(cfg, report, expected, lastRun);
    }
    return;
  }
  if (cfg.StatusJson) {
    out << StatusJson(cfg, report, expected, lastRun);
  } else {
    PrintStatus(out, cfg, report, expected, lastRun);
  }
  // Flushed before anything is logged, so the complete document is out ahead of the error lines.
  out.flush();
  // Comes before the early returns below, so the metrics are also refreshed when nothing is
  // installed or the engine cannot be reached.
  if (!cfg.StatusTextfile.empty()) {
    WriteTextfile(cfg, report, expected, lastRun);
  }
  auto &logger = log::Get();
  if (!cfg.general.Installed) {
    logger.Error("installation not found, please run either install or update command");
    return;
  }
  if (!report.ok) {
    return; // the engine's failure has been logged
  }
  if (report.containers.empty()) {
    logger.Error("no station container found");
    return;
  }
  const int64_t missing = Missing(report, expected);
  // Both numbers include the missing containers: 13 expected, 11 listed and one of those unhealthy
  // are reported as 3 of 13.
  const int64_t bad = Unhealthy(report) + missing;
  if (bad > 0) {
    logger.Error("%d of %d station containers not running or not healthy", bad,
                 static_cast<int64_t>(report.containers.size()) + missing);
  }
}

void runStatus(std::ostream &out) {
  config::Configuration *cfg = config::Get();
  if (cfg == nullptr) {
    return;
  }
  engine::StationReport report;
  int64_t expected = 0;
  // The engine and the compose file are consulted only for an installed station; otherwise the
  // report stays as constructed and the expected count stays 0.
  if (cfg->general.Installed) {
    if (engine::Engine *facade = engine::Get(); facade != nullptr) {
      report = facade->DescribeStation();
    }
    // The compose file says how many containers the station runs; without it, what the engine
    // lists is all there is to judge.
    std::string composeFile;
    std::string why;
    // A compose file that cannot be read or understood is not reported here; the expected count
    // stays 0 and the listed containers are judged alone.
    if (host::ReadFileText(
            host::JoinPath(cfg->application.installationPath, cfg->application.composeFileName),
            &composeFile, &why)) {
      expected = ExpectedContainers(composeFile).value_or(0);
    }
  }
  runStatusWith(out, *cfg, report, expected,
                cfg->general.Installed ? ReadLastRun(*cfg) : std::nullopt);
}

void AddStatusCommand(CommandTree &tree) {
  // The flow is copied into the callback, which therefore does not depend on the tree when it
  // runs. An empty flow makes the command do nothing.
  auto status = tree.GetFlows().status;
  CLI::App *cmd = tree.AddCommand(
      "status", "show the installed station and the state of its containers",
      "Show the saved installation, the engine and every station container; exit status 1 "
      "unless every container runs and is healthy",
      [status](std::ostream &out) {
        if (status) {
          status(out);
        }
      });
  // The option is kept so that --plugin can exclude it: the parser refuses the two together, while
  // --textfile combines with either.
  CLI::Option *json =
      AddBoolFlag(*cmd, "--json", tree.Config().StatusJson, "print one JSON document");
  AddBoolFlag(*cmd, "--plugin", tree.Config().StatusPlugin,
              "print one line and exit as a monitoring plugin does (0 OK, 1 WARNING: a health "
              "check not judged yet, 2 CRITICAL, 3 UNKNOWN)")
      ->excludes(json);
  AddStringFlag(*cmd, "--textfile", tree.Config().StatusTextfile,
                "also write the state in the Prometheus text format to this file (for the node "
                "exporter's textfile collector)");
}

} // namespace kiv::cmd
