#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/compose/values/value.h"

namespace kiv::compose {

/// The `deploy` section of a service: the replica count typed, every other key kept as read.
struct ServiceDeployDefinition {
  int64_t Replicas = 0; // written only when not zero
  Mapping Extra;
};

/// A service of the compose file: the keys other parts change are typed, every other key is
/// kept with its type, order and nesting.
struct ServiceDefinition {
  std::string Image;
  std::optional<ServiceDeployDefinition> Deploy;
  Mapping Labels; // text values only
  std::vector<std::string> Volumes;
  std::vector<std::string> Dns;
  Mapping Extra;
};

/// Reads a service from its parsed YAML; false with a reason when a typed key has the wrong type.
bool ReadServiceDefinition(const Value &node, ServiceDefinition &out, std::string &error);

/// Returns the service as a tree in the compose file's form.
Value ServiceDefinitionToValue(const ServiceDefinition &definition);

} // namespace kiv::compose
