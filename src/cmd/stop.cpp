/*
 * Stops the station's containers on the operator's command. runStop builds the steps from the
 * loaded configuration, and runStopWith checks the installation and the engine before a
 * RunProgress follows the work to its end.
 */
#include "app/config/config.h"
#include "app/log/logger.h"
#include "cmd/flows.h"
#include "cmd/root.h"
#include "cmd/run_progress.h"
#include "cmd/station_steps.h"

namespace kiv::cmd {

void AddStopCommand(CommandTree &tree) {
  tree.AddCommand("stop", "stop the station", "Stop running containers",
                  AfterPostParse(tree, tree.GetFlows().stop));
}

void runStopWith(const config::Configuration &cfg, StationSteps &steps) {
  auto &logger = log::Get();
  if (!cfg.general.Installed) {
    logger.Error("installation not found, please run either install or update command");
    return;
  }
  if (!steps.EngineCheck()) {
    return;
  }
  RunProgress progress(steps, "stop", "preparing the stop", "no container was stopped");
  // Entered before the first container is touched, so the text about a partly stopped station is
  // already set when StopStation begins.
  if (!progress.Enter("stopping old containers", "the station is partly stopped")) {
    progress.Conclude();
    return;
  }
  logger.UiStarting("stopping old containers");
  // Removing the containers one by one is the fallback when StopStation fails, and it is skipped
  // once the run was interrupted.
  logger.UiFinished(steps.StopStation() ||
                    (!progress.Interrupted() && steps.ExplicitlyStopAndRemoveAllContainers()));
  if (progress.Conclude()) {
    return;
  }
  if (!logger.IsSuccess()) {
    logger.Debug("stop failed");
  } else {
    logger.UiSuccess("station stopped");
  }
}

void runStop() {
  config::Configuration *cfg = config::Get();
  if (cfg == nullptr) {
    return;
  }
  auto steps = MakeStationSteps(*cfg);
  runStopWith(*cfg, *steps);
}

} // namespace kiv::cmd
