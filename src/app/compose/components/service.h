#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/compose/components/component.h"
#include "app/compose/components/service_definition.h"

namespace kiv::compose {

/// A component that produces one service (container) of the compose file.
class Service : public Component {
public:
  using Component::Component;

  /// Renders the compose template and reads the service once; errors mark the component failed.
  virtual void loadComposeDefinition();
  /// Returns the component's own service record (changes stay in it), or nullptr after an error.
  ServiceDefinition *GetServiceDefinition();
  /// Returns the service written as YAML; empty on any error.
  std::string GetComposeSnippet();
  /// Returns the images the service needs (its one image), empty after an error or without image.
  virtual std::vector<std::string> GetImageNames();
  /// Returns the replica count of the values (`<name>.replicas`); 1 when absent or unusable.
  int64_t GetReplicasValue();
  /// Returns whether the component has a configurable replica count.
  bool IsConfigurableReplicas();
  /// Appends the mount of the host's CA folder at the place the image's operating system family
  /// reads local CA certificates from (told by its CA label); false when the record is unavailable.
  bool AddCustomCaFolderVolume(const std::string &hostDir);
  /// Appends the read-only mounts of the installer's Kerberos copy, file first, when the service
  /// carries the Kerberos label; false when the record or the configuration is unavailable.
  bool AddKerberosVolumes();
  /// Marks the kind as a service; it has no effect.
  void IsService() const {}

protected:
  /// Returns whether the definition has been loaded successfully.
  bool composeDefinitionLoaded() const { return composeDefinitionLoaded_; }

private:
  ServiceDefinition serviceDefinition_;
  bool composeDefinitionLoaded_ = false;
};

} // namespace kiv::compose
