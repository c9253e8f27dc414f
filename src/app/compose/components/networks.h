#pragma once

#include <memory>

#include "app/compose/components/component.h"

namespace kiv::compose {

/// The component that defines the station's network (`networks`), with its subnet checker.
class Networks : public Component {
public:
  explicit Networks(std::shared_ptr<const ConfigSource> config);

  /// Renders the compose template and keeps the content under its `networks` key, once.
  void loadComposeDefinition();
  /// Returns the content under `networks`, or nullptr when it failed or is not loaded.
  const Value *GetNetworksDefinition();
  /// Returns whether a network of the definition enables IPv6 without an IPv6 subnet of its own,
  /// leaving the engine to choose one; false when the definition is not available.
  bool LeavesIpv6SubnetToEngine();

private:
  Value networksDefinition_;
  bool composeDefinitionLoaded_ = false;
};

} // namespace kiv::compose
