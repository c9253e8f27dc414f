/*
 * Loads the station's network definition from the rendered template and answers questions about
 * its IPv6 setup. Loading checks each enable_ipv6 flag before anything is stored, and the later
 * query relies on that check. Both getters load on demand, so callers need no particular order.
 */
#include "app/compose/components/networks.h"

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
  // Only an absent key is an error. A key with a null value passes and is kept as null.
  if (content == nullptr) {
    reportError("failed parsing %s definition", GetName());
    return;
  }
  // Compose tools differ on a text here: v2 converts it, v1 refuses it and podman-compose takes
  // any non-empty text, "false" included, as true. Only a boolean means the same to all of them.
  if (const Mapping *networks = content->GetMap()) {
    for (const auto &[name, network] : *networks) {
      const Mapping *fields = network.GetMap();
      const Value *ipv6 = fields ? fields->Find("enable_ipv6") : nullptr;
      if (ipv6 != nullptr && !ipv6->IsBool()) {
        reportError("failed loading %s definition: enable_ipv6 of network %s is %s, not true or "
                    "false",
                    GetName(), name, Describe(*ipv6));
        return;
      }
    }
  }
  // Copied, because content points into the local document, which ends with this call.
  networksDefinition_ = *content;
  composeDefinitionLoaded_ = true;
}

const Value *Networks::GetNetworksDefinition() {
  loadComposeDefinition();
  // An error recorded after a successful load also withholds the definition.
  return composeDefinitionLoaded_ && !ErrorDetected() ? &networksDefinition_ : nullptr;
}

namespace {

// Looks through the ipam.config list for one IPv6 subnet; entries without a text subnet are passed
// over.
bool HasIpv6Subnet(const Mapping &network) {
  const Value *ipam = network.Find("ipam");
  const Value *config = ipam != nullptr && ipam->IsMap() ? ipam->AsMap().Find("config") : nullptr;
  if (config == nullptr || !config->IsList()) {
    return false;
  }
  for (const Value &entry : config->AsList()) {
    const Value *subnet = entry.IsMap() ? entry.AsMap().Find("subnet") : nullptr;
    if (subnet != nullptr && subnet->IsText() && subnet->AsText().find(':') != std::string::npos) {
      return true;
    }
  }
  return false;
}

} // namespace

bool Networks::LeavesIpv6SubnetToEngine() {
  const Value *definition = GetNetworksDefinition();
  if (definition == nullptr || !definition->IsMap()) {
    return false;
  }
  for (const auto &[name, network] : definition->AsMap()) {
    // Loading has made sure that a flag is a boolean.
    const Value *ipv6 = network.IsMap() ? network.AsMap().Find("enable_ipv6") : nullptr;
    if (ipv6 != nullptr && ipv6->AsBool() && !HasIpv6Subnet(network.AsMap())) {
      return true;
    }
  }
  return false;
}

} // namespace kiv::compose
