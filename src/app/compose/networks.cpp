#include "app/compose/networks.h"

namespace kiv::compose {

Networks::Networks(std::shared_ptr<const ConfigSource> config)
    : Component("networks", std::move(config), std::make_shared<NetworksChecker>()) {}

void Networks::loadComposeDefinition() {
  if (composeDefinitionLoaded_) {
    return;
  }
  std::optional<Mapping> document = renderComposeDocument(
      "networks", "failed parsing %s compose template: %s", "failed loading %s definition: %s");
  if (!document) {
    return;
  }
  const Value *content = document->Find("networks");
  if (content == nullptr) {
    reportError("failed parsing %s definition", GetName());
    return;
  }
  networksDefinition_ = *content;
  composeDefinitionLoaded_ = true;
}

const Value *Networks::GetNetworksDefinition() {
  loadComposeDefinition();
  return composeDefinitionLoaded_ && !ErrorDetected() ? &networksDefinition_ : nullptr;
}

} // namespace kiv::compose
