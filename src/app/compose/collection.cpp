/*
 * Holds an owning list of services with unique names and derives combined results from it. Lookups
 * scan the list, and the pointers handed out are borrowed: they end with the removal or
 * replacement of their service. The combined mapping and env text are built by walking the list in
 * its stored order.
 */
#include "app/compose/collection.h"

#include <algorithm>

#include "app/compose/components/service_definition.h"

namespace kiv::compose {

// A replacement takes over the position of the old service and destroys it. The argument must not
// be null, as its name is read for the comparison.
void Collection::Add(std::unique_ptr<Service> service) {
  for (auto &pooled : services_) {
    if (pooled->GetName() == service->GetName()) {
      pooled = std::move(service);
      return;
    }
  }
  services_.push_back(std::move(service));
}

Service *Collection::Find(const std::string &name) const {
  for (const auto &pooled : services_) {
    if (pooled->GetName() == name) {
      return pooled.get();
    }
  }
  return nullptr;
}

bool Collection::Remove(const std::string &name) {
  auto it = std::find_if(services_.begin(), services_.end(),
                         [&](const auto &pooled) { return pooled->GetName() == name; });
  if (it == services_.end()) {
    return false;
  }
  services_.erase(it);
  return true;
}

std::vector<Service *> Collection::Services() const {
  std::vector<Service *> out;
  out.reserve(services_.size());
  for (const auto &pooled : services_) {
    out.push_back(pooled.get());
  }
  return out;
}

std::vector<std::string> Collection::SortedNames() const {
  std::vector<std::string> names;
  for (const auto &pooled : services_) {
    names.push_back(pooled->GetName());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Mapping Collection::CombineServices() const {
  Mapping out;
  for (const auto &pooled : services_) {
    const ServiceDefinition *definition = pooled->GetServiceDefinition();
    // A null definition becomes a null value, so the name still appears in the result.
    out.Set(pooled->GetName(), definition ? ServiceDefinitionToValue(*definition) : Value(nullptr));
  }
  return out;
}

std::string TrimEnvBlock(const std::string &text) {
  const char *cut = "\n\r\t";
  size_t first = text.find_first_not_of(cut);
  if (first == std::string::npos) {
    return "";
  }
  size_t last = text.find_last_not_of(cut);
  return text.substr(first, last - first + 1);
}

std::string Collection::CombineEnv() const {
  std::string env;
  for (const auto &pooled : services_) {
    // Trimming the joined text drops the separator again when one side is empty: "" and "A=1" give
    // "A=1", while "A=1" and "B=2" end up with one blank line between them.
    env = TrimEnvBlock(TrimEnvBlock(env) + "\n\n" + TrimEnvBlock(pooled->GetEnvSnippet()));
  }
  return env;
}

} // namespace kiv::compose
