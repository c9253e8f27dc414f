#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/config/configuration.h"
#include "app/engine/engine_interface.h"
#include "app/engine/podman/http_client.h"
#include "app/engine/rest/request.h"
#include "app/engine/version_check.h"
#include "app/log/logger.h"

namespace kiv::engine {

/// The Podman backend: the libpod REST API of the system service for containers, images,
/// volumes and networks, `podman-compose` for the project, `systemctl` for restarts.
///
/// REST calls run under the connection's own unbounded context: the facade's deadline bounds
/// only the compose runs and the restart. The version and info reads bound themselves.
class Podman : public EngineInterface {
public:
  Podman(const config::Configuration &cfg, std::shared_ptr<EngineApi> api, VersionComparer compare,
         int64_t cpus);

  bool Check() override;
  bool DeleteImage(const Context &ctx, const std::string &image) override;
  bool DeleteVolume(const Context &ctx, const std::string &volume) override;
  NameList GetContainers(const Context &ctx, const std::string &extraTag, bool all) override;
  StationReport DescribeStation(const Context &ctx) override;
  std::optional<std::string> EngineInfo(const Context &ctx, std::string *why) override;
  std::optional<std::vector<std::string>>
  LocalImageDigests(const Context &ctx, const std::string &image, std::string *why) override;
  std::optional<std::string> RegistryDigest(const Context &ctx, const std::string &image,
                                            std::string *why) override;
  std::optional<std::string> ContainerLogTail(const Context &ctx, const std::string &container,
                                              int lines, std::string *why) override;
  NameList GetImages(const Context &ctx) override;
  NameList GetRunningContainers(const Context &ctx, const std::string &extraTag) override;
  NameList GetVolumes(const Context &ctx, const std::string &extraTag) override;
  bool KillContainer(const Context &ctx, const std::string &container) override;
  std::optional<std::string> PullImage(const Context &ctx, const std::string &image) override;
  std::optional<std::string> SaveImages(const Context &ctx, const std::vector<std::string> &images,
                                        const std::function<bool(std::string_view)> &sink) override;
  std::optional<std::string> LoadImages(const Context &ctx, const BodyReader &body,
                                        uint64_t size) override;
  std::optional<std::string> ImageId(const Context &ctx, const std::string &image,
                                     std::string *why) override;
  void RemoveContainer(const Context &ctx, const std::string &container) override;
  bool RemoveNetwork(const Context &ctx, const std::string &network) override;
  bool Restart(const Context &ctx) override;
  bool RunComposeDown(const Context &ctx) override;
  bool RunComposeUp(const Context &ctx) override;
  bool RunComposeApply(const Context &ctx) override;
  bool RecreatesOnlyChangedServices() const override;
  bool TagImage(const Context &ctx, const std::string &id, const std::string &image) override;
  bool StopContainer(const Context &ctx, const std::string &container) override;
  bool WaitForContainerToFinish(const Context &ctx, const std::string &container) override;
  std::optional<bool> GivesIpv6Subnets(const Context &ctx) override;

private:
  bool readVersions(const Context &ctx, std::string &engineVersion, std::string &apiVersion);
  bool checkPodmanVersion();
  bool checkPodmanCompose();
  bool checkStorageDriver();
  void disableRestartPolicy();
  std::string labelFilters(const std::string &extraTag) const;
  bool runCompose(const Context &ctx, const std::string &action, std::vector<std::string> arguments,
                  log::Level level);

  const config::Configuration &cfg_;
  std::shared_ptr<EngineApi> api_;
  VersionComparer compare_;
  int64_t cpus_;
};

/// The number of compose services podman-compose handles at once: twice the CPUs, as text.
std::string ComposeParallelLimit(int64_t cpus);

/// Connects to the Podman service at the socket and creates the backend; nothing on failure
/// (logged).
std::unique_ptr<EngineInterface> LoadPodman(const config::Configuration &cfg,
                                            VersionComparer compare, int64_t cpus,
                                            const std::string &socketPath = kPodmanSocket);

} // namespace kiv::engine
