#include "cmd/flows.h"
#include "cmd/root.h"

namespace kiv::cmd {

void AddListCommand(CommandTree &tree) {
  auto list = tree.GetFlows().list;
  tree.AddCommand("list",
                  "list all the configurable values via --set key=value for install and update "
                  "commands",
                  "Show configurable values", [list](std::ostream &out) { list(out); });
}

// The value paths come from the global compose once its components exist; until then the
// list has only its header.
void runList(std::ostream &out) {
  out << "List of configurable values:\n";
}

} // namespace kiv::cmd
