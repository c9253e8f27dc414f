#include "app/build/version.h"
#include "app/config/config.h"
#include "app/log/logger.h"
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
  // Only development stations choose their environment; the flag stays usable but unlisted.
  HideFlag(*cmd, "--environment");
}

namespace {

// Which finishing steps a way out of the install runs.
struct Finishing {
  bool report = false; // once the control plane has been told the installation started
  bool save = false;   // once the identity stage has been reached
};

// Everything up to the containers' start; returns at the first stage that fails, whose cause
// has been logged by the stage itself.
void installStages(const config::Configuration &cfg, StationSteps &steps,
                   const PopstatsDefaults &popstats, Finishing &finishing) {
  auto &logger = log::Get();
  if (!steps.SanityCheck() || !steps.LoadComponents()) {
    return;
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
  if (!steps.ApplyCommandLineValues() || !steps.PrepareLocalState()) {
    return;
  }
  if (cfg.type.kiv && !steps.ReadStationInstallationData()) {
    return;
  }
  // From the identity on, whatever happens is saved so that an update can pick it up.
  finishing.save = true;
  if (!steps.LoadIdentity()) {
    return;
  }
  if (cfg.type.synthetics && !steps.ReadSyntheticsInstallationData()) {
    return;
  }
  steps.MergeAgentsScaling();
  steps.FilterServices();
  if (!steps.AddKerberos()) {
    return;
  }
  if (cfg.type.isPublic && !steps.AddDns()) {
    return;
  }
  if (cfg.type.isPublic && cfg.type.kiv && !steps.DumpNginxConfig()) {
    return;
  }
  if (!steps.CheckComponents()) {
    return;
  }
  const std::vector<std::string> images = steps.GetAllImages();
  if (!steps.AddCustomCaDirectory() || !steps.EngineAvailable()) {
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

void runInstall() {
  config::Configuration *cfg = config::Get();
  if (cfg == nullptr) {
    return;
  }
  auto steps = MakeStationSteps(*cfg);
  runInstallWith(*cfg, *steps, build::GetApmApiPopstatsConfig());
}

} // namespace kiv::cmd
