#include "app/log/logger.h"
#include "cmd/flags.h"
#include "cmd/flows.h"
#include "cmd/root.h"

namespace kiv::cmd {

void AddSanityCommand(CommandTree &tree) {
  // Sanity looks at the host and the command line as typed: no saved values are merged in.
  auto sanity = tree.GetFlows().sanity;
  CLI::App *cmd = tree.AddCommand("sanity", "run sanity checks on the current OS",
                                  "Run sanity checks", [sanity](std::ostream &) { sanity(); });
  auto &cfg = tree.Config();
  AddInstallFlags(*cmd, cfg);
  AddValueFlags(*cmd, cfg);
  AddStagingFlags(*cmd, cfg);
  AddHqFlags(*cmd, cfg);
}

void runSanity() {
  log::Get().Error("sanity flow not available yet");
}

} // namespace kiv::cmd
