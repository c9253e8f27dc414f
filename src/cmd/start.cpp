/*
 * Starts an installed station: the configuration is completed first, then the components are
 * loaded and filtered, the engine is checked and the containers are started. A failed preparation
 * ends the flow before any container is started.
 */
#include "app/config/config.h"
#include "app/log/logger.h"
#include "cmd/flows.h"
#include "cmd/root.h"
#include "cmd/run_progress.h"
#include "cmd/station_steps.h"

namespace kiv::cmd {

void AddStartCommand(CommandTree &tree) {
  tree.AddCommand("start", "start the station", "Create and run containers",
                  AfterPostParse(tree, tree.GetFlows().start));
}

void runStartWith(const config::Configuration &cfg, StationSteps &steps) {
  auto &logger = log::Get();
  if (!cfg.general.Installed) {
    logger.Error("installation not found, please run either install or update command");
    return;
  }
  if (!steps.LoadComponents() || !steps.ApplyCommandLineValues()) {
    return;
  }
  steps.FilterServices();
  if (!steps.EngineCheck()) {
    return;
  }
  // A signal that came during the checks above is noticed by Enter, and the conclusion then still
  // says that no container was started.
  RunProgress progress(steps, "start", "preparing the start", "no container was started");
  if (!progress.Enter("starting containers", "the station is partly started")) {
    progress.Conclude();
    return;
  }
  logger.UiStarting("starting containers");
  // The chain stops at its first false, so a failed start or a signal skips the certificate
  // update.
  logger.UiFinished(steps.StartStation() && !progress.Interrupted() &&
                    steps.RunUpdateContainerCaCerts());
  if (progress.Conclude()) {
    return;
  }
  if (logger.IsSuccess()) {
    logger.UiSuccess("station started");
  } else if (steps.ComponentErrorDetected()) {
    logger.Debug("start failed");
  }
}

void runStart() {
  config::Configuration *cfg = config::Get();
  if (cfg == nullptr) {
    return;
  }
  auto steps = MakeStationSteps(*cfg);
  runStartWith(*cfg, *steps);
}

} // namespace kiv::cmd
