#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/engine/daemon/file_backup.h"
#include "app/engine/engine_config_interface.h"

namespace kiv::engine {

/// Where Podman reads its containers.conf.
inline constexpr const char *kContainersConfPath = "/etc/containers/containers.conf";

/// Podman's containers.conf: proxy variables of [engine], SELinux switches of [engine] and
/// [containers].
class ContainersConf : public EngineConfigInterface {
public:
  explicit ContainersConf(std::string path = kContainersConfPath);

  bool Dump() override;
  bool IsChanged() const override;
  bool Load() override;
  bool Restore() override;
  void UpdateEngineProxy(const std::string &proxyUrl) override;
  std::vector<std::pair<std::string, std::string>> Settings() const override;
  void UpdateSelinuxLabeling() override;
  void UseSyslog() override;
  /// Podman chooses IPv6 subnets by itself; its configuration is not asked.
  bool HasIpv6AddressPool() override { return false; }

  std::string HttpProxy;
  std::string HttpsProxy;
  std::optional<bool> SelinuxEnabled;
  std::optional<bool> Label;

private:
  /// Takes the proxy entries out of the env array; false when it is not an array of strings.
  bool takeEnvironment(const std::string &value);

  FileBackups backups_;
  std::string path_;
  bool loaded = false;
  bool changed = false;
  std::vector<std::string> irrelevantLines;
  std::vector<std::string> extraEngineLines;
  std::vector<std::string> extraEngineEnvLines;
  std::vector<std::string> extraContainersLines;
};

} // namespace kiv::engine
