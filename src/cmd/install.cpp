#include "app/log/logger.h"
#include "cmd/flags.h"
#include "cmd/flows.h"
#include "cmd/root.h"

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

void runInstall() {
  log::Get().Error("install flow not available yet");
}

} // namespace kiv::cmd
