/*
 * Removes the station in stages, from its containers down to the saved configuration.
 * runUninstallWith opens a RunProgress, uninstallStages does the work and may return early from
 * any stage, and Conclude then closes the run in either case. Each stage is entered before its
 * work starts, with a text on what is left if the run ends there.
 */
#include "app/config/config.h"
#include "app/log/logger.h"
#include "cmd/flags.h"
#include "cmd/flows.h"
#include "cmd/root.h"
#include "cmd/run_progress.h"
#include "cmd/station_steps.h"

namespace kiv::cmd {

void AddUninstallCommand(CommandTree &tree) {
  CLI::App *cmd = tree.AddCommand(
      "uninstall", "uninstall", "Stop running containers, optionally remove all configuration data",
      AfterPostParse(tree, tree.GetFlows().uninstall));
  AddUninstallFlags(*cmd, tree.Config());
  AddTokenFlags(*cmd, tree.Config());
}

namespace {

void uninstallStages(const config::Configuration &cfg, StationSteps &steps, RunProgress &progress) {
  auto &logger = log::Get();
  logger.UiHeader("Uninstalling");
  // A station that is not of type kiv or is offline skips the reading of its installation data;
  // for the others a failed read ends the run before anything is removed.
  if (!cfg.type.kiv) {
    logger.Debug("will not report status to the KIV core for pure synthetics installation");
  } else if (cfg.Offline) {
    logger.Warn("will not report status to the KIV core, please delete the station manually from "
                "the UI");
  } else if (!steps.ReadStationInstallationData()) {
    // Without the station API's word the station is left as it is, so that it can be retried.
    return;
  }
  // The engine is asked first, so the stage that speaks of a partly removed station is not entered
  // without one.
  if (!steps.EngineAvailable() ||
      !progress.Enter("removing containers", "the station is partly removed")) {
    return;
  }

  // The result is not needed: the explicit removal below runs whether or not this succeeded.
  steps.StopStation();
  if (progress.Interrupted()) {
    return;
  }
  // The order matters: volumes are deleted only after the containers were removed, and a failure
  // of either ends the run here.
  if (!steps.ExplicitlyStopAndRemoveAllContainers() || !steps.DeleteAllVolumes()) {
    // Keep the saved state, identity and unit: they are what a second uninstall needs.
    logger.UiWarn("could not uninstall all components");
    return;
  }
  logger.UiSuccess("all components uninstalled");

  const char *leftFiles = "the containers are removed, some of the installation's files remain";
  if (!progress.Enter("removing the syslog configuration", leftFiles)) {
    return;
  }
  // From here on a failed step is reported but does not stop the later ones, since the containers
  // are already gone.
  if (steps.UninstallSyslog()) {
    logger.UiSuccess("syslog configuration uninstalled");
  } else {
    logger.UiError("failed uninstalling the syslog configuration");
  }
  if (!progress.Enter("removing the systemd service", leftFiles)) {
    return;
  }
  if (steps.UninstallSystemdService()) {
    logger.UiSuccess("systemd service configuration uninstalled");
  } else {
    logger.UiError("failed uninstalling the systemd service");
  }
  // Images are removed only on request, and after the containers that used them.
  if (cfg.Purge) {
    if (!progress.Enter("purging images", leftFiles)) {
      return;
    }
    logger.UiStarting("purging images");
    logger.UiFinished(steps.DeleteUnusedImages(cfg.kiv.registry, {}));
  }
  // The first test of this function sent offline and non-kiv stations past the station API, so
  // they are not reported here either; public ones are left out as well.
  if (!cfg.type.isPublic && !cfg.Offline && cfg.type.kiv) {
    if (!progress.Enter("reporting uninstallation", leftFiles)) {
      return;
    }
    logger.UiHeader("reporting uninstallation");
    if (steps.ReportUninstallation()) {
      logger.UiSuccess("status reported");
    } else {
      logger.UiWarn("status not reported");
    }
  }
  // The saved state goes last, so a run that ends at an earlier stage still leaves what a repeated
  // uninstall needs.
  if (!progress.Enter("removing saved configuration", leftFiles)) {
    return;
  }
  logger.UiStarting("removing saved configuration");
  logger.UiFinished(steps.DeleteSavedState());
  logger.UiSuccess("uninstallation finished");
}

} // namespace

void runUninstallWith(const config::Configuration &cfg, StationSteps &steps) {
  RunProgress progress(steps, "uninstall", "reading the installation", "nothing was removed");
  uninstallStages(cfg, steps, progress);
  progress.Conclude();
}

void runUninstall() {
  config::Configuration *cfg = config::Get();
  if (cfg == nullptr) {
    return;
  }
  auto steps = MakeStationSteps(*cfg);
  runUninstallWith(*cfg, *steps);
}

} // namespace kiv::cmd
