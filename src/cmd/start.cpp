#include "app/log/logger.h"
#include "cmd/flows.h"
#include "cmd/root.h"

namespace kiv::cmd {

void AddStartCommand(CommandTree &tree) {
  tree.AddCommand("start", "start the station", "Create and run containers",
                  AfterPostParse(tree, tree.GetFlows().start));
}

void runStart() {
  log::Get().Error("start flow not available yet");
}

} // namespace kiv::cmd
