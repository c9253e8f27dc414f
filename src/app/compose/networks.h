#pragma once

#include <memory>

#include "app/compose/component.h"

namespace kiv::compose {

/// The component that defines the station's network (`networks`), with its subnet checker.
class Networks : public Component {
public:
  explicit Networks(std::shared_ptr<const ConfigSource> config);

  /// Renders the compose template and keeps the content under its `networks` key, once.
  void loadComposeDefinition();
  /// Returns the content under `networks`, or nullptr when it failed or is not loaded.
  const Value *GetNetworksDefinition();

private:
  Value networksDefinition_;
  bool composeDefinitionLoaded_ = false;
};

} // namespace kiv::compose
