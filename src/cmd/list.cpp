/*
 * Registers the list command and prints the configurable value paths, one per line; without a
 * global compose nothing is printed.
 */
#include "app/compose/global_compose.h"
#include "cmd/flows.h"
#include "cmd/root.h"

namespace kiv::cmd {

void AddListCommand(CommandTree &tree) {
  // Copied into the handler, so the callback holds no reference to the tree's flows.
  auto list = tree.GetFlows().list;
  tree.AddCommand("list",
                  "list all the configurable values via --set key=value for install and update "
                  "commands",
                  "Show configurable values", [list](std::ostream &out) { list(out); });
}

void runList(std::ostream &out) {
  compose::GlobalCompose *global = compose::Get();
  if (global == nullptr) {
    return;
  }
  global->AddServices();
  out << "List of configurable values:\n";
  for (const std::string &path : global->GetAllConfigurableValues()) {
    out << path << "\n";
  }
}

} // namespace kiv::cmd
