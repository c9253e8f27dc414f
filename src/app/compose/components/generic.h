#pragma once

#include <string>

#include "app/compose/components/component.h"

namespace kiv::compose {

/// A component whose rendered compose template is kept as a whole tree (the `global` skeleton).
class Generic : public Component {
public:
  using Component::Component;

  /// Renders the compose template and reads it once; errors mark the component failed.
  void loadComposeDefinition();
  /// Returns the top-level mapping of the rendered template (changes stay in it), or nullptr
  /// when it is not loaded.
  Mapping *GetComposeDefinition();
  /// Returns the top-level mapping written as YAML; empty once the component has an error.
  std::string GetComposeSnippet();

private:
  Mapping composeDefinition_;
  bool composeDefinitionLoaded_ = false;
};

} // namespace kiv::compose
