/*
 * Registers the update command, which runs the same flow as install and differs by its flags and
 * by the command name set beforehand.
 */
#include "cmd/flags.h"
#include "cmd/root.h"

namespace kiv::cmd {

void AddUpdateCommand(CommandTree &tree) {
  CLI::App *cmd =
      tree.AddCommand("update", "update existing station",
                      "Run sanity checks, download images, create and run containers, "
                      "report status back to the KIV",
                      AfterPostParse(tree, [&cfg = tree.Config(), flow = tree.GetFlows().install] {
                        // Set before the flow starts so that the flow can see it; the
                        // configuration is captured by reference, so this changes the tree's own
                        // object.
                        cfg.RunCommand = "update";
                        flow();
                      }));
  auto &cfg = tree.Config();
  AddUpdateFlags(*cmd, cfg);
  AddTokenFlags(*cmd, cfg);
  AddValueFlags(*cmd, cfg);
  AddRenderFlags(*cmd, cfg);
  AddImagesFlags(*cmd, cfg);
  AddWaitFlags(*cmd, cfg);
}

} // namespace kiv::cmd
