#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kiv::engine {

/// Reads, adjusts and writes back an engine daemon's configuration files.
class EngineConfigInterface {
public:
  virtual ~EngineConfigInterface() = default;

  /// Writes back what changed; true when every due write succeeded.
  virtual bool Dump() = 0;
  /// Returns true when an update changed something since loading.
  virtual bool IsChanged() const = 0;
  /// Puts every file Dump wrote back as it was before; true when all are back.
  virtual bool Restore() = 0;
  /// Reads the configuration files.
  virtual bool Load() = 0;
  /// Sets the daemon's HTTP and HTTPS proxy; an empty URL removes them.
  virtual void UpdateEngineProxy(const std::string &proxyUrl) = 0;
  /// Switches SELinux labelling of containers off.
  virtual void UpdateSelinuxLabeling() = 0;
  /// Makes the daemon send container logs to syslog.
  virtual void UseSyslog() = 0;
  /// Returns whether the daemon's configuration names an IPv6 pool from which networks without
  /// a subnet of their own get one; false also when it cannot be read (loading reports that).
  virtual bool HasIpv6AddressPool() = 0;
  /// The settings the installer manages, by name, as they stand now (loaded or updated); an
  /// empty value: not set.
  virtual std::vector<std::pair<std::string, std::string>> Settings() const = 0;
};

} // namespace kiv::engine
