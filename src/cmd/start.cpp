#include "app/config/config.h"
#include "app/log/logger.h"
#include "cmd/flows.h"
#include "cmd/root.h"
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
  logger.UiStarting("starting containers");
  logger.UiFinished(steps.StartStation() && steps.RunUpdateContainerCaCerts());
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
