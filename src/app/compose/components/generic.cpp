/*
 * Keeps a rendered compose template as one mapping, loaded by the first getter that needs it.
 * Edits made through the pointer from GetComposeDefinition land in the same member that
 * GetComposeSnippet writes, so they must be made before the snippet is requested.
 */
#include "app/compose/components/generic.h"

#include "app/compose/values/yaml.h"

namespace kiv::compose {

void Generic::loadComposeDefinition() {
  if (composeDefinitionLoaded_) {
    return;
  }
  std::optional<Mapping> document =
      renderComposeDocument("compose", "failed parsing %s compose template: %s",
                            "failed loading %s service definition: %s");
  // The cause is already reported; the flag stays false, so a later call renders again.
  if (!document) {
    return;
  }
  composeDefinition_ = std::move(*document);
  composeDefinitionLoaded_ = true;
}

Mapping *Generic::GetComposeDefinition() {
  loadComposeDefinition();
  return composeDefinitionLoaded_ ? &composeDefinition_ : nullptr;
}

std::string Generic::GetComposeSnippet() {
  loadComposeDefinition();
  if (ErrorDetected()) {
    return "";
  }
  std::string out;
  std::string error;
  if (!WriteYaml(Value(composeDefinition_), out, error)) {
    reportError("failed building %s generic snippet: %s", GetName(), error);
    return "";
  }
  return out;
}

} // namespace kiv::compose
