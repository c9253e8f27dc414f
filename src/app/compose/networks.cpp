/*
 * Produces the networks definition from a template. Values are loaded first, then the body is
 * rendered with them, read as YAML, and the part under `networks` is checked and copied into the
 * object. A failed step reports an error and returns, and the getter then gives out no pointer.
 */
#include "app/compose/networks.h"

#include "app/compose/template.h"
#include "app/compose/value_yaml.h"

namespace kiv::compose {

Networks::Networks(std::shared_ptr<const ConfigSource> config)
    : Component("networks", std::move(config), std::make_shared<NetworksChecker>()) {}

void Networks::loadComposeDefinition() {
  if (composeDefinitionLoaded_) {
    return;
  }
  loadTemplateValues();
  std::string body = loadTemplateFile("compose");
  if (ErrorDetected()) {
    return;
  }
  markValuesUsed();
  RenderResult r = ParseTemplate("networks", body, getMergedValues());
  if (!r.ok) {
    reportError("failed parsing %s compose template: %s", GetName(), r.error);
    return;
  }
  Value parsed;
  std::string error;
  if (!ReadYaml(r.text, parsed, error) || !(parsed.IsNull() || parsed.IsMap())) {
    if (error.empty()) {
      error = "the document is a " + std::string(KindName(parsed.GetKind())) + ", not a mapping";
    }
    reportError("failed loading %s definition: %s", GetName(), error);
    return;
  }
  // An empty document has a null root and ends like a mapping without the key: no content, so an
  // error.
  const Value *content = parsed.IsMap() ? parsed.AsMap().Find("networks") : nullptr;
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
  // The content points into the local parsed tree, so it is copied before that tree is destroyed.
  // The flag is set last; after a failed load the next call tries again.
  networksDefinition_ = *content;
  composeDefinitionLoaded_ = true;
}

const Value *Networks::GetNetworksDefinition() {
  loadComposeDefinition();
  return composeDefinitionLoaded_ && !ErrorDetected() ? &networksDefinition_ : nullptr;
}

} // namespace kiv::compose
