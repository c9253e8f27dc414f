#include "app/sanity/sanity.h"
#include "app/compose/global_compose.h"
#include "app/engine/engine.h"
#include "app/log/logger.h"
#include "cmd/flags.h"
#include "cmd/flows.h"
#include "cmd/root.h"
#include "cmd/station_network.h"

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

namespace {

// The host checks, then the station's components with the values exactly as typed, then whether
// the engine can create the station's network.
bool sanityPasses() {
  if (!sanity::Check()) {
    return false;
  }
  compose::GlobalCompose *global = compose::Get();
  if (global == nullptr) {
    return false;
  }
  global->AddServices();
  if (!global->ApplyCommandLineValues()) {
    return false;
  }
  global->MergeAgentsScalingAndCommandLineValues();
  global->FilterServices();
  if (!global->Check()) {
    return false;
  }
  return CheckStationNetwork(global->GetNetworks().LeavesIpv6SubnetToEngine(),
                             []() -> std::optional<bool> {
                               engine::Engine *facade = engine::Get();
                               if (facade == nullptr) {
                                 return std::nullopt;
                               }
                               return facade->GivesIpv6Subnets();
                             });
}

} // namespace

void runSanity() {
  auto &logger = log::Get();
  logger.UiHeader("Sanity checks");
  if (sanityPasses()) {
    logger.UiSuccess("sanity checks passed");
  } else {
    logger.UiError("sanity checks failed");
  }
}

} // namespace kiv::cmd
