#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/daemon/file_backup.h"
#include "app/engine/daemon/systemd_words.h"
#include "app/engine/engine_config_interface.h"

namespace kiv::engine {

/// Where the Docker daemon and its system service read their settings.
inline constexpr const char *kDaemonJsonPath = "/etc/docker/daemon.json";
inline constexpr const char *kDockerProxyDropInPath =
    "/etc/systemd/system/docker.service.d/http-proxy.conf";

/// The Docker daemon's files: daemon.json and the proxy drop-in of its system service.
class DockerConf : public EngineConfigInterface {
public:
  explicit DockerConf(std::string daemonJsonPath = kDaemonJsonPath,
                      std::string proxyDropInPath = kDockerProxyDropInPath);

  bool Dump() override;
  bool IsChanged() const override;
  bool Load() override;
  bool Restore() override;
  void UpdateEngineProxy(const std::string &proxyUrl) override;
  std::vector<std::pair<std::string, std::string>> Settings() const override;
  void UpdateSelinuxLabeling() override;
  void UseSyslog() override;
  bool HasIpv6AddressPool() override;

  /// The proxy values read from or set for the drop-in.
  std::string HttpProxy;
  std::string HttpsProxy;

private:
  FileBackups backups_;
  bool loadJson();
  bool loadProxy();
  /// Takes the proxy assignments out of an Environment= value; returns what stays of it, or
  /// nothing when systemd could not read the value either.
  std::optional<std::string> takeProxyAssignments(const std::string &value);
  bool writeJson();
  bool writeProxy();

  std::string jsonPath_;
  std::string proxyPath_;
  nlohmann::json data = nlohmann::json::object();
  bool loadedJson = false;
  bool changedJson = false;
  std::vector<std::string> irrelevantLines;
  std::vector<std::string> extraServiceLines;
  bool loadedProxy = false;
  bool changedProxy = false;
  bool proxyNotEscaped_ = false;
};

/// Writes JSON the way the daemon files are written: keys sorted, two blanks, <>& escaped.
std::string IndentedJson(const nlohmann::json &value);

} // namespace kiv::engine
