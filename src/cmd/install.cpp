#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include "app/build/version.h"
#include "app/config/config.h"
#include "app/config/redact.h"
#include "app/log/logger.h"
#include "cmd/change_plan.h"
#include "cmd/flags.h"
#include "cmd/flows.h"
#include "cmd/root.h"
#include "cmd/station_steps.h"

namespace kiv::cmd {

void AddInstallCommand(CommandTree &tree) {
  CLI::App *cmd = tree.AddCommand("install", "install a new station",
                                  "Run sanity checks, download images, create and run containers, "
                                  "report status back to the KIV",
                                  AfterPostParse(tree, tree.GetFlows().install));
  auto &cfg = tree.Config();
  AddInstallFlags(*cmd, cfg);
  AddUpdateFlags(*cmd, cfg);
  AddTokenFlags(*cmd, cfg);
  AddStagingFlags(*cmd, cfg);
  AddValueFlags(*cmd, cfg);
  AddRenderFlags(*cmd, cfg);
  // Only development stations choose their environment; the flag stays usable but unlisted.
  HideFlag(*cmd, "--environment");
}

namespace {

// Which finishing steps a way out of the install runs.
struct Finishing {
  bool report = false; // once the control plane has been told the installation started
  bool save = false;   // once the identity stage has been reached
};

// Where the few host writes of the assembly go: onto the host for an install, below a
// directory when the station is only rendered.
struct Assembly {
  std::string renderDir; // empty for an install
  bool Rendering() const { return !renderDir.empty(); }
};

// The checks and the assembly that an install and a render share, up to the custom CA mounts;
// false at the first stage that fails, whose cause has been logged by the stage itself.
bool assembleStation(const config::Configuration &cfg, StationSteps &steps,
                     const PopstatsDefaults &popstats, const Assembly &assembly,
                     Finishing &finishing) {
  auto &logger = log::Get();
  if (!steps.SanityCheck() || !steps.LoadComponents()) {
    return false;
  }
  if (cfg.type.isPublic) {
    logger.Info("injecting popstats configuration");
    if (!popstats.first.empty() && !popstats.second.empty()) {
      steps.SetComponentValue("popstats.url", popstats.first);
      steps.SetComponentValue("popstats.token", popstats.second);
    } else {
      logger.Warn("empty default popstats gateway url and token, use --set if the station should "
                  "be monitored");
    }
  }
  if (!steps.ApplyCommandLineValues()) {
    return false;
  }
  if (!(assembly.Rendering() ? steps.PrepareRenderState(assembly.renderDir)
                             : steps.PrepareLocalState())) {
    return false;
  }
  if (cfg.type.kiv && !steps.ReadStationInstallationData()) {
    return false;
  }
  // From the identity on, whatever happens to an install is saved so that an update can pick it
  // up; a render saves nothing.
  finishing.save = !assembly.Rendering();
  if (!(assembly.Rendering() ? steps.LoadExistingIdentity() : steps.LoadIdentity())) {
    return false;
  }
  if (cfg.type.synthetics && !steps.ReadSyntheticsInstallationData()) {
    return false;
  }
  steps.MergeAgentsScaling();
  steps.FilterServices();
  if (!steps.AddKerberos()) {
    return false;
  }
  if (cfg.type.isPublic && !steps.AddDns()) {
    return false;
  }
  if (cfg.type.isPublic && cfg.type.kiv &&
      !(assembly.Rendering() ? steps.DumpNginxConfigInto(assembly.renderDir)
                             : steps.DumpNginxConfig())) {
    return false;
  }
  return steps.CheckComponents();
}

// Everything up to the containers' start; returns at the first stage that fails, whose cause
// has been logged by the stage itself.
void installStages(const config::Configuration &cfg, StationSteps &steps,
                   const PopstatsDefaults &popstats, Finishing &finishing) {
  auto &logger = log::Get();
  if (!assembleStation(cfg, steps, popstats, Assembly{}, finishing)) {
    return;
  }
  const std::vector<std::string> images = steps.GetAllImages();
  if (!steps.AddCustomCaDirectory() || !steps.EngineAvailable() || !steps.CheckStationNetwork()) {
    return;
  }
  logger.UiHeader("Installing");
  if (cfg.type.kiv && !steps.StartStationInstallation()) {
    return;
  }
  // A pure synthetics station tells the station API nothing, but its end still goes to the
  // synthetics API.
  finishing.report = true;

  logger.UiStarting("stopping old containers");
  if (!steps.StopStation() && !steps.ExplicitlyStopAndRemoveAllContainers()) {
    logger.UiFinishedError();
    return;
  }
  logger.UiFinishedSuccess();

  logger.UiStarting("reconfiguring engine");
  if (!logger.UiFinished(steps.ReconfigureEngine())) {
    return;
  }
  logger.UiHeader("Pulling images");
  if (!steps.PullAllImages(images)) {
    return;
  }
  logger.UiStarting("reconfiguring systemctl");
  if (!logger.UiFinished(steps.InstallSystemdService())) {
    return;
  }
  logger.UiStarting("generating compose files");
  bool written = steps.DumpComposeFile() && steps.DumpEnvFile() && steps.DumpBrowsersFile() &&
                 steps.InstallSyslog();
  if (!logger.UiFinished(written)) {
    return;
  }

  // A station whose containers do not come up is still finished and saved, as failed.
  logger.UiStarting("starting containers");
  logger.UiFinished(steps.StartStation() && steps.RunUpdateContainerCaCerts());

  logger.UiHeader("finalizing installation");
  if (!cfg.type.synthetics) {
    steps.DeleteSynthetics();
  }
  if (cfg.Purge) {
    logger.UiStarting("purging obsolete images");
    logger.UiFinished(steps.DeleteUnusedImages(cfg.kiv.registry, images));
  }
}

void reportStep(const config::Configuration &cfg, StationSteps &steps) {
  auto &logger = log::Get();
  const bool success = logger.IsSuccess();
  if (cfg.type.kiv) {
    if (steps.EndStationInstallation(success)) {
      logger.UiSuccess("installation status reported");
    } else {
      logger.UiWarn("installation status not reported");
    }
  }
  if (cfg.type.synthetics) {
    steps.EndSyntheticsInstallation(success);
  }
}

void saveStep(StationSteps &steps) {
  auto &logger = log::Get();
  if (!logger.IsSuccess()) {
    steps.Save(false);
    if (steps.ComponentErrorDetected()) {
      logger.Debug("installation failed");
    }
    return;
  }
  logger.UiStarting("saving configuration");
  logger.UiFinished(steps.Save(true));
  logger.UiSuccess("installation finished");
}

} // namespace

void runInstallWith(const config::Configuration &cfg, StationSteps &steps,
                    const PopstatsDefaults &popstats) {
  Finishing finishing;
  installStages(cfg, steps, popstats, finishing);
  if (finishing.report) {
    reportStep(cfg, steps);
  }
  if (finishing.save) {
    saveStep(steps);
  }
}

namespace {

// The install's checks and assembly with the files written below `dir` instead of the host;
// returns the image list an install would pull, nothing at the first stage that fails.
std::optional<std::vector<std::string>> renderStation(const config::Configuration &cfg,
                                                      StationSteps &steps,
                                                      const PopstatsDefaults &popstats,
                                                      const std::string &dir) {
  Finishing finishing;
  if (!assembleStation(cfg, steps, popstats, Assembly{dir}, finishing)) {
    return std::nullopt;
  }
  std::vector<std::string> images = steps.GetAllImages();
  if (!steps.AddCustomCaDirectory() || !steps.EngineAvailable() || !steps.CheckStationNetwork()) {
    return std::nullopt;
  }
  auto &logger = log::Get();
  logger.UiStarting("rendering station files");
  if (!logger.UiFinished(steps.DumpFilesInto(dir))) {
    return std::nullopt;
  }
  return images;
}

} // namespace

void runRenderWith(const config::Configuration &cfg, StationSteps &steps,
                   const PopstatsDefaults &popstats, const std::string &dir) {
  if (renderStation(cfg, steps, popstats, dir)) {
    log::Get().UiSuccess("station files written to %s", dir);
  }
}

CheckOutcome runCheckWith(const config::Configuration &cfg, StationSteps &steps,
                          const PopstatsDefaults &popstats, const std::string &dir,
                          std::ostream &out) {
  auto images = renderStation(cfg, steps, popstats, dir);
  if (!images) {
    return CheckOutcome::Error;
  }
  auto &logger = log::Get();
  logger.UiStarting("comparing with the host");
  auto plan = steps.PlanChanges(dir, *images);
  if (!logger.UiFinished(plan.has_value())) {
    return CheckOutcome::Error;
  }
  for (const auto &change : *plan) {
    logger.Info("would %s", PlanLine(change));
  }
  if (cfg.CheckJson) {
    // The masked file texts aside, nothing in the plan comes from a secret; this catches one
    // that did all the same.
    out << config::RedactKnownSecrets(cfg, PlanJson(*plan));
    out.flush();
  } else if (!plan->empty()) {
    logger.UiHeader("Changes");
    PrintPlan(out, *plan);
  }
  if (plan->empty()) {
    logger.UiSuccess("nothing would change");
    return CheckOutcome::Unchanged;
  }
  logger.UiSuccess("%d changes would be made", static_cast<int64_t>(plan->size()));
  return CheckOutcome::Changed;
}

namespace {

// A private directory for the files a check renders (they hold the station's secrets), removed
// with everything below it when the check ends.
class PrivateDirectory {
public:
  PrivateDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kiv-installer-check.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    } else {
      log::Get().Error("cannot create a private directory for the check: %s", std::strerror(errno));
    }
  }
  ~PrivateDirectory() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  PrivateDirectory(const PrivateDirectory &) = delete;
  PrivateDirectory &operator=(const PrivateDirectory &) = delete;
  const std::string &Path() const { return path_; }

private:
  std::string path_;
};

} // namespace

void runInstall() {
  config::Configuration *cfg = config::Get();
  if (cfg == nullptr) {
    return;
  }
  if (cfg->CheckJson && !cfg->Check) {
    log::Get().Error("--json is only given together with --check");
    return;
  }
  if (cfg->Check && !cfg->RenderOnly.empty()) {
    log::Get().Error("--check and --render-only are not given together");
    return;
  }
  auto steps = MakeStationSteps(*cfg);
  if (cfg->Check) {
    PrivateDirectory dir;
    if (dir.Path().empty()) {
      return;
    }
    auto outcome =
        runCheckWith(*cfg, *steps, build::GetApmApiPopstatsConfig(), dir.Path(), std::cout);
    SetSuccessExitStatus(outcome == CheckOutcome::Changed ? 2 : 0);
    return;
  }
  if (!cfg->RenderOnly.empty()) {
    // The files name the directory they are written to nowhere, so a relative one is resolved
    // once, for the messages and the writes alike.
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(cfg->RenderOnly, ec);
    runRenderWith(*cfg, *steps, build::GetApmApiPopstatsConfig(),
                  ec ? cfg->RenderOnly : dir.lexically_normal().string());
    return;
  }
  runInstallWith(*cfg, *steps, build::GetApmApiPopstatsConfig());
}

} // namespace kiv::cmd
