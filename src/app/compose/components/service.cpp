/*
 * Renders a component's compose template, picks the entry under the component's own name and keeps
 * it as a typed record. The getters load it on demand; edits made through GetServiceDefinition
 * then show up in GetComposeSnippet and GetImageNames. Once an error is recorded, all three give
 * nothing. The replica count is read from the values instead, without loading the definition.
 */
#include "app/compose/components/service.h"

#include <charconv>

#include "app/compose/values/yaml.h"

namespace kiv::compose {

void Service::loadComposeDefinition() {
  if (composeDefinitionLoaded_) {
    return;
  }
  std::optional<Mapping> document =
      renderComposeDocument("compose", "failed parsing %s service compose template: %s",
                            "failed loading %s service definition: %s");
  if (!document) {
    return;
  }
  if (document->Find(GetName()) == nullptr) {
    reportError("failed loading %s service definition", GetName());
    return;
  }
  // Every entry is read, as a YAML reader filling a mapping of records would.
  ServiceDefinition definition;
  std::string error;
  for (const auto &[key, node] : *document) {
    ServiceDefinition other;
    // Entries under other names are read into a throwaway record, yet a malformed one still fails
    // the whole load.
    if (!ReadServiceDefinition(node, key == GetName() ? definition : other, error)) {
      reportError("failed loading %s service definition: %s", GetName(), error);
      return;
    }
  }
  // Stored only after every entry has been read, so a failed load never leaves a half-filled
  // record in the member.
  serviceDefinition_ = std::move(definition);
  composeDefinitionLoaded_ = true;
}

ServiceDefinition *Service::GetServiceDefinition() {
  loadComposeDefinition();
  // Tests the error flag rather than the loaded flag, since each way loading can fail records an
  // error.
  return ErrorDetected() ? nullptr : &serviceDefinition_;
}

std::string Service::GetComposeSnippet() {
  loadComposeDefinition();
  if (ErrorDetected()) {
    return "";
  }
  std::string out;
  std::string error;
  if (!WriteYaml(ServiceDefinitionToValue(serviceDefinition_), out, error)) {
    reportError("failed building %s service snippet: %s", GetName(), error);
    return "";
  }
  return out;
}

std::vector<std::string> Service::GetImageNames() {
  loadComposeDefinition();
  if (ErrorDetected() || serviceDefinition_.Image.empty()) {
    return {};
  }
  return {serviceDefinition_.Image};
}

// A bad count is logged but does not mark the component failed, so rendering can go on with 1.
int64_t Service::GetReplicasValue() {
  const Mapping *values = GetValues();
  if (values == nullptr) {
    return 1;
  }
  const Value *mine = values->Find(GetName());
  const Value *replicas = mine && mine->IsMap() ? mine->AsMap().Find("replicas") : nullptr;
  if (replicas == nullptr) {
    return 1;
  }
  if (replicas->IsInt()) {
    return replicas->AsInt();
  }
  if (replicas->IsText()) {
    const std::string &text = replicas->AsText();
    int64_t count = 0;
    const char *begin = text.data();
    const char *end = text.data() + text.size();
    // std::from_chars does not accept a leading plus, so it is skipped here: "+3" gives 3.
    if (begin != end && *begin == '+') {
      ++begin;
    }
    auto r = std::from_chars(begin, end, count);
    // The whole text must be used up: "3x" stops at the x and falls back to 1, as do an empty text
    // and a number beyond 64 bits.
    if (text.empty() || r.ec != std::errc() || r.ptr != end) {
      std::string why =
          r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      kiv::log::Get().Error("cannot parse replicas value for the %s component: %s", GetName(),
                            "parsing \"" + text + "\": " + why);
      return 1;
    }
    return count;
  }
  return 1;
}

bool Service::IsConfigurableReplicas() {
  return IsConfigurableValue(GetName() + ".replicas");
}

} // namespace kiv::compose
