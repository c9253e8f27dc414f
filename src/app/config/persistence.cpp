/*
 * Keeps an installation's state between runs: it loads the saved files into the Configuration,
 * writes them back and removes them on uninstall. Saved `--set` values arrive in
 * `InstallationValues`, the merge combines them with this run's `Values`, and Save stores `Values`
 * alone, so the merge has to come before Save or earlier values are lost. Agent counts live in a
 * file of their own, used only for public stations. A missing file is a normal state for the
 * loaders, while an unreadable or corrupt installation or agents file fails the load.
 */
#include "app/config/persistence.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include "app/build/version.h"
#include "app/config/config.h"
#include "app/config/files.h"
#include "app/config/host_facts.h"
#include "app/config/installation_paths.h"
#include "app/config/json_codec.h"
#include "app/config/set_values.h"
#include "app/host/atomic_file.h"
#include "app/host/file_io.h"
#include "app/log/logger.h"
#include "app/text/json.h"
#include "app/text/redact.h"
#include "app/text/text_util.h"

namespace kiv::config {
namespace {

// Empty parts are kept, so "a--b" gives three parts and an empty text gives one; the part count
// checked in tokenToStationId relies on this.
std::vector<std::string> SplitDash(const std::string &text) {
  std::vector<std::string> parts;
  size_t i = 0;
  for (;;) {
    size_t d = text.find('-', i);
    parts.push_back(text.substr(i, d == std::string::npos ? std::string::npos : d - i));
    if (d == std::string::npos) {
      return parts;
    }
    i = d + 1;
  }
}

} // namespace

std::string SavedConfigPath(const Configuration &cfg) {
  return InstallationFile(cfg, cfg.application.configFileName);
}

std::string AgentsConfigPath(const Configuration &cfg) {
  return InstallationFile(cfg, cfg.application.agentsFileName);
}

bool loadSavedConfig(Configuration &cfg) {
  auto &logger = log::Get();
  const std::string path = SavedConfigPath(cfg);
  if (host::PathMissing(path)) {
    logger.Debug("no installation configuration found, skipping");
    return true;
  }
  logger.Debug("loading installation configuration");
  std::string text;
  std::string why;
  if (!host::ReadFileText(path, &text, &why)) {
    logger.Error("cannot read the installation configuration %s", why);
    return false;
  }
  Installation saved;
  // Decoding keeps members the file does not name, and `cfg.type` is replaced as a whole below.
  // Without this seed, a type member absent from the file would lose the value set by an earlier
  // layer.
  saved.type = cfg.type;
  if (!DecodeJson(text, saved, &why)) {
    logger.Error("installation file is corrupt: %s: %s", path, why);
    return false;
  }
  // The existence of a readable record is what marks the station as installed.
  cfg.general.Installed = true;
  cfg.general.Upgrading = false;
  cfg.savedVersion = saved.version.Version;
  cfg.type = saved.type;
  // Taken before the default below is filled in, so `savedType` still shows an empty environment
  // when the record had none.
  cfg.savedType = saved.type;
  if (cfg.type.environment.empty()) {
    cfg.type.environment = "production";
  }
  // Replaces the whole network section. It was not seeded like the type, so members missing from
  // the file come from a freshly built Installation.
  cfg.network = saved.network;
  // Any difference counts, an older version as well as a newer one. The image values must be
  // filtered out of `saved` before its list is copied to `InstallationValues` further down, or the
  // old image choices would carry over to the new version.
  if (saved.version.Version != build::GetInfo().Version) {
    logger.Info("configuration created by a different version of the installer: %s(%s)",
                saved.version.Version, saved.version.GitCommit);
    cfg.general.Upgrading = true;
    filterOutImagesFromValues(saved);
  }
  // Of the saved station only the token is restored. The id is derived from it when no earlier
  // layer has set one, so an id that is already known stays and can be compared in CheckStationId.
  cfg.station.token = saved.station.token;
  if (cfg.station.id.empty() && !cfg.station.token.empty()) {
    cfg.station.id = tokenToStationId(cfg.station.token);
  }
  cfg.InstallationValues = saved.values;
  if (!cfg.InstallationValues.empty()) {
    logger.Debug("using overriden --set values from the installation cache");
  }
  return LoadStaging(cfg);
}

void filterOutImagesFromValues(Installation &installation) {
  std::vector<std::string> kept;
  for (auto &value : installation.values) {
    // The search covers the whole "path=value" text: "agent.image.tag=1.2" is dropped,
    // "agent.replicas=2" is kept.
    if (value.find("image.tag") != std::string::npos ||
        value.find("image.name") != std::string::npos ||
        value.find("image.registry") != std::string::npos) {
      log::Get().Info("upgrading or downgrading - ignoring saved value %s",
                      text::RedactSetValue(value));
      continue;
    }
    kept.push_back(std::move(value));
  }
  installation.values = std::move(kept);
}

bool loadLocationId(Configuration &cfg) {
  auto &logger = log::Get();
  const std::string path = GetIdentityFilePath(cfg, cfg.identity.location);
  if (host::PathMissing(path)) {
    logger.Info("missing location identity file");
    return true;
  }
  // The identity directory belongs to the application user: never read through a link there.
  host::OwnedRead read = ReadIdentityFile(cfg, cfg.identity.location);
  if (read.status != host::OwnedRead::Status::Ok) {
    // The station's user can plant a link or a foreign file there; that must not keep root from
    // stopping, inspecting or removing the station, so only what needs the location stops.
    cfg.locationRefusal = "cannot read the location identity file: " + read.why;
    logger.Warn("%s", cfg.locationRefusal);
    return true;
  }
  logger.Debug("loaded location identity from the file");
  // A line break at the end of the file is not part of the id.
  cfg.station.locationId = std::string(text::Trim(read.content, " \t\r\n\v\f"));
  return true;
}

std::string tokenToStationId(const std::string &token) {
  auto &logger = log::Get();
  if (token.empty()) {
    logger.Error("missing installation token");
    return {};
  }
  auto parts = SplitDash(token);
  // Exactly four parts are required: "a-b-c-d" gives the id "a-b-c", while three or five parts
  // give an error and an empty id. The messages leave the token out because it is a credential.
  if (parts.size() != 4) {
    logger.Error("invalid token structure");
    return {};
  }
  return parts[0] + "-" + parts[1] + "-" + parts[2];
}

bool CheckStationId(Configuration &cfg) {
  if (cfg.station.token.empty()) {
    return true;
  }
  if (cfg.station.id.empty()) {
    cfg.station.id = tokenToStationId(cfg.station.token);
    return true;
  }
  std::string id = tokenToStationId(cfg.station.token);
  // A malformed token yields an empty id, which never matches, so it ends in the error below as
  // well.
  if (!id.empty() && id == cfg.station.id) {
    return true;
  }
  log::Get().Error("the token belongs to another station than the token used for the installation");
  return false;
}

bool mergeValuesAndInstallationValues(Configuration &cfg) {
  auto &logger = log::Get();
  // Keyed by path, so each path appears once, a later entry replaces an earlier one, and the
  // result comes out sorted by path. Saved "a=1" and "b=2" with "a=3" and a bare "b" from this run
  // leave only "a=3".
  std::map<std::string, std::string> merged;
  for (const auto &element : cfg.InstallationValues) {
    auto [path, value] = ValueFlagToPathValue(element);
    if (!path.empty()) {
      merged[path] = value;
    }
  }
  for (const auto &element : cfg.Values) {
    auto [path, value] = ValueFlagToPathValue(element);
    if (!path.empty()) {
      logger.Info("using saved value %s", text::RedactSetValue(element));
      merged[path] = value;
    } else {
      logger.Info("reseting saved value %s", element);
      // With no path split off, the element itself is the path to drop; erasing one that was never
      // saved does nothing.
      merged.erase(element);
    }
  }
  std::vector<std::string> values;
  values.reserve(merged.size());
  for (const auto &[path, value] : merged) {
    values.push_back(path + "=" + value);
  }
  cfg.Values = std::move(values);
  return true;
}

void autoScaleAgents(Configuration &cfg, StationInstallationAgents &agents) {
  // 4 CPUs give 2.8, rounded to 3 replicas; 2 CPUs give 1.4, rounded to 1, which is below the
  // limit and leaves the count as the caller set it.
  auto replicas = static_cast<int64_t>(std::round(static_cast<double>(GetNumCpu(cfg)) * 0.7));
  if (replicas < 2) {
    return;
  }
  agents.jmeter5 = replicas;
  log::Get().Info("auto scaling jmeter5 to %d replicas", replicas);
}

bool LoadSavedAgentsConfig(Configuration &cfg) {
  if (!cfg.type.isPublic) {
    return true;
  }
  auto &logger = log::Get();
  // Filled locally and assigned at the end, so a failed read or decode leaves the counts in `cfg`
  // unchanged.
  StationInstallationAgents agents;
  agents.Empty();
  const std::string path = AgentsConfigPath(cfg);
  if (host::PathMissing(path)) {
    logger.Debug("no local agents scaling configuration found, auto scaling");
    autoScaleAgents(cfg, agents);
  } else {
    logger.Debug("loading agents scaling configuration");
    std::string text;
    std::string why;
    if (!host::ReadFileText(path, &text, &why)) {
      logger.Error("cannot read the agent scaling file %s", why);
      return false;
    }
    if (!DecodeJson(text, agents, &why)) {
      logger.Error("agent scaling file is corrupt: %s: %s", path, why);
      return false;
    }
  }
  cfg.station.agents = agents;
  return true;
}

bool saveAgentsConfig(const Configuration &cfg) {
  if (!cfg.type.isPublic) {
    return true;
  }
  auto &logger = log::Get();
  logger.Debug("saving agents scaling configuration");
  if (!PrepareInstallationDirectory(cfg)) {
    return false;
  }
  std::string text = text::DumpJson(EncodeJson(cfg.station.agents), true);
  // An empty text is how a failed encoding shows here, since even a record without members would
  // give "{}".
  if (text.empty()) {
    logger.Error("agents scaling data not exported to json: %s", "cannot encode");
    return false;
  }
  std::string why;
  // Only agent counts are in this file, so others may read it, unlike the installation file.
  if (!host::WriteFileAtomic(AgentsConfigPath(cfg), text, 0644, host::ModePolicy::Exact, &why)) {
    logger.Error("agents scaling data not saved to disk: %s", why);
    return false;
  }
  return true;
}

void SaveLocationName(Configuration &cfg, const std::string &name) {
  cfg.station.locationName = name;
}

bool Save(const Configuration &cfg, bool installed) {
  auto &logger = log::Get();
  logger.Debug("saving installation configuration");
  if (!PrepareInstallationDirectory(cfg)) {
    return false;
  }
  Installation record;
  record.general = cfg.general;
  record.general.Installed = installed;
  record.type = cfg.type;
  record.station = cfg.station;
  record.network = cfg.network;
  record.version = build::GetInfo();
  // These become `InstallationValues` on the next load.
  record.values = cfg.Values;
  std::string text = text::DumpJson(EncodeJson(record), true);
  if (text.empty()) {
    logger.Error("configuration data not exported to json: %s", "cannot encode");
    return false;
  }
  std::string why;
  // The file holds the installation token and proxy credentials: owner-only, and replaced
  // atomically so a crash or a full disk never leaves half a file behind.
  if (!host::WriteFileAtomic(SavedConfigPath(cfg), text, 0600, host::ModePolicy::Exact, &why)) {
    logger.Error("configuration data not saved to disk: %s", why);
    return false;
  }
  // Runs last, so a failure here returns false although the installation file has already been
  // replaced.
  return saveAgentsConfig(cfg);
}

bool Delete(const Configuration &cfg) {
  const auto &app = cfg.application;
  // The chain stops at the first failure and leaves the remaining entries in place; the purge
  // below then does not start either.
  bool ok = remove(cfg, app.composeFileName) && remove(cfg, app.envFileName) &&
            remove(cfg, app.configFileName) && remove(cfg, kLastRunFileName) &&
            removeDirectoryRecursively(cfg, app.browsersPath) &&
            removeDirectoryRecursively(cfg, app.kerberosPath) &&
            removeDirectoryRecursively(cfg, cfg.identity.path);
  if (!cfg.Purge) {
    return ok;
  }
  log::Get().Info("removing asset files and log files");
  if (!ok) {
    return false;
  }
  ok = removeDirectoryRecursively(cfg, app.assetPath) &&
       removeDirectoryRecursively(cfg, app.logsPath);
  // Only public stations write this file. Without `Purge` it stays, and a later public
  // installation in the same directory takes its counts from it.
  if (ok && cfg.type.isPublic) {
    ok = remove(cfg, app.agentsFileName);
  }
  return ok;
}

bool DeleteSynthetics(const Configuration &cfg) {
  return removeDirectoryRecursively(cfg, cfg.identity.path);
}

} // namespace kiv::config
