#include "app/log/logger.h"
#include "cmd/flows.h"
#include "cmd/root.h"

namespace kiv::cmd {

void AddStopCommand(CommandTree &tree) {
  tree.AddCommand("stop", "stop the station", "Stop running containers",
                  AfterPostParse(tree, tree.GetFlows().stop));
}

void runStop() {
  log::Get().Error("stop flow not available yet");
}

} // namespace kiv::cmd
