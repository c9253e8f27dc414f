// Writes the manual page and the bash completion of the command tree at build time:
//   kiv-installer-docs MANUAL_FILE COMPLETION_FILE
// The configuration is the carried defaults alone, so that neither this host's engine nor a
// station installed on it changes what the pages say.
#include <fstream>
#include <iostream>

#include "app/build/version.h"
#include "app/compose/components/config_source.h"
#include "app/compose/global_compose.h"
#include "app/config/loading.h"
#include "app/log/logger.h"
#include "cmd/manual.h"
#include "cmd/root.h"

namespace {

bool Write(const char *path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "kiv-installer-docs: cannot write " << path << "\n";
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: kiv-installer-docs MANUAL_FILE COMPLETION_FILE\n";
    return 2;
  }
  kiv::log::NoLog();
  kiv::config::Configuration cfg;
  if (!kiv::config::loadDefault(cfg)) {
    std::cerr << "kiv-installer-docs: the carried defaults cannot be read\n";
    return 1;
  }
  auto tree = kiv::cmd::Init(cfg, kiv::cmd::Flows{});
  auto global = kiv::compose::GlobalCompose::Global(&cfg, kiv::compose::ProcessConfigSource());
  if (!global) {
    std::cerr << "kiv-installer-docs: the station's values cannot be listed\n";
    return 1;
  }
  global->AddServices();
  const bool written =
      Write(argv[1], kiv::cmd::ManualPage(*tree, kiv::build::GetInfo().Version)) &&
      Write(argv[2], kiv::cmd::BashCompletion(*tree, global->GetAllConfigurableValues()));
  return written ? 0 : 1;
}
