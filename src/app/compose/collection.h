#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/compose/components/service.h"
#include "app/compose/values/value.h"

namespace kiv::compose {

/// The pool of service components of a station, at most one per name.
class Collection {
public:
  /// Adds the component, replacing one of the same name.
  void Add(std::unique_ptr<Service> service);
  /// Returns the component with this name, or nullptr.
  Service *Find(const std::string &name) const;
  /// Removes the component with this name; returns whether it was pooled.
  bool Remove(const std::string &name);
  /// Returns the pooled components in the order they were added.
  std::vector<Service *> Services() const;
  /// Returns the names of the pooled components sorted by name.
  std::vector<std::string> SortedNames() const;

  /// Returns every pooled component's service keyed by name (null for a failed component).
  Mapping CombineServices() const;
  /// Returns the non-empty env blocks of the pooled components separated by one blank line.
  std::string CombineEnv() const;

private:
  std::vector<std::unique_ptr<Service>> services_;
};

/// Removes leading and trailing line feeds, carriage returns and tabs (not blanks).
std::string TrimEnvBlock(const std::string &text);

} // namespace kiv::compose
