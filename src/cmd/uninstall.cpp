#include "app/log/logger.h"
#include "cmd/flags.h"
#include "cmd/flows.h"
#include "cmd/root.h"

namespace kiv::cmd {

void AddUninstallCommand(CommandTree &tree) {
  CLI::App *cmd = tree.AddCommand(
      "uninstall", "uninstall", "Stop running containers, optionally remove all configuration data",
      AfterPostParse(tree, tree.GetFlows().uninstall));
  AddUninstallFlags(*cmd, tree.Config());
  AddTokenFlags(*cmd, tree.Config());
}

void runUninstall() {
  log::Get().Error("uninstall flow not available yet");
}

} // namespace kiv::cmd
