/*
 * Renders a component's compose template with its merged values, parses the text as YAML and keeps
 * the mapping for callers to change before it is written out. Only success is remembered, so a
 * failed load is tried again.
 */
#include "app/compose/generic.h"

#include "app/compose/template.h"
#include "app/compose/value_yaml.h"

namespace kiv::compose {

void Generic::loadComposeDefinition() {
  if (composeDefinitionLoaded_) {
    return;
  }
  std::string body = loadTemplateFile("compose");
  if (ErrorDetected()) {
    return;
  }
  markValuesUsed();
  RenderResult r = ParseTemplate("compose", body, getMergedValues());
  if (!r.ok) {
    reportError("failed parsing %s compose template: %s", GetName(), r.error);
    return;
  }
  Value parsed;
  std::string error;
  // An empty document parses to null and becomes an empty mapping; a list or scalar is refused.
  if (!ReadYaml(r.text, parsed, error) || !(parsed.IsNull() || parsed.IsMap())) {
    if (error.empty()) {
      error = "the document is a " + std::string(KindName(parsed.GetKind())) + ", not a mapping";
    }
    reportError("failed loading %s service definition: %s", GetName(), error);
    return;
  }
  composeDefinition_ = parsed.IsMap() ? std::move(parsed.AsMap()) : Mapping();
  composeDefinitionLoaded_ = true;
}

// The pointer leads to the stored mapping, so changes made through it appear in GetComposeSnippet
// and are not overwritten by a later load.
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
