/*
 * Declares the Docker side of the engine interface, whose calls the station-wide flows in Engine
 * are built from: they list names first and then act on one name at a time. A NameList carries an
 * ok flag, so a failed listing can be told apart from an empty one, and callers have to test it
 * before they use the names. Optional results have no common meaning, since for some methods a
 * value is the answer and for PullImage it is the failure. Each call to the engine takes a
 * Context, through which the caller sets the deadline or the interrupt.
 */
#pragma once

#include <memory>
#include <string>

#include "app/config/configuration.h"
#include "app/engine/engine_interface.h"
#include "app/engine/rest/request.h"
#include "app/engine/version_check.h"

namespace kiv::engine {

/// The Docker backend: the Engine API for containers, images, volumes and networks, the
/// `docker compose` tool for the project, `systemctl` for restarts.
class Docker : public EngineInterface {
public:
  Docker(const config::Configuration &cfg, std::shared_ptr<EngineApi> api, VersionComparer compare);

  bool Check() override;
  bool DeleteImage(const Context &ctx, const std::string &image) override;
  bool DeleteVolume(const Context &ctx, const std::string &volume) override;
  // Engine::RemoveAllContainers passes `all` as true, because containers that have already stopped
  // must be removed too.
  NameList GetContainers(const Context &ctx, const std::string &extraTag, bool all) override;
  NameList GetImages(const Context &ctx) override;
  NameList GetRunningContainers(const Context &ctx, const std::string &extraTag) override;
  NameList GetVolumes(const Context &ctx, const std::string &extraTag) override;
  bool KillContainer(const Context &ctx, const std::string &container) override;
  // A returned string is the failure text and nullopt means the image was pulled, so testing the
  // result as if it were a success flag reads it backwards.
  std::optional<std::string> PullImage(const Context &ctx, const std::string &image) override;
  // The sink gets a view that does not own its bytes; one that needs them after it returns has to
  // copy them.
  std::optional<std::string> SaveImages(const Context &ctx, const std::vector<std::string> &images,
                                        const std::function<bool(std::string_view)> &sink) override;
  std::optional<std::string> LoadImages(const Context &ctx, const BodyReader &body,
                                        uint64_t size) override;
  std::optional<std::string> ImageId(const Context &ctx, const std::string &image,
                                     std::string *why) override;
  // Returns nothing, so a caller learns whether the container is gone by listing again, as
  // Engine::RemoveAllContainers does.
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
  // Has three outcomes: nullopt means the answer is not known, and Engine passes it on instead of
  // turning it into false.
  std::optional<bool> GivesIpv6Subnets(const Context &ctx) override;
  StationReport DescribeStation(const Context &ctx) override;
  std::optional<std::string> EngineInfo(const Context &ctx, std::string *why) override;
  std::optional<std::vector<std::string>>
  LocalImageDigests(const Context &ctx, const std::string &image, std::string *why) override;
  std::optional<std::string> RegistryDigest(const Context &ctx, const std::string &image,
                                            std::string *why) override;
  std::optional<std::string> ContainerLogTail(const Context &ctx, const std::string &container,
                                              int lines, std::string *why) override;

private:
  /// Reads the engine's and containerd's versions; false after logging why.
  bool readVersions(const Context &ctx, std::string &engine, std::string &containerd);
  bool checkDockerVersion();
  bool checkDockerCompose();
  void disableRestartPolicy(const Context &ctx);
  /// Force-disconnects the endpoints of `network` whose containers no longer exist; true when
  /// one was released.
  bool releaseStaleEndpoints(const Context &ctx, const std::string &network);
  std::string labelFilters(const std::string &extraTag) const;

  // Held by reference, so the configuration must outlive this object.
  const config::Configuration &cfg_;
  std::shared_ptr<EngineApi> api_;
  VersionComparer compare_;
};

/// Creates the Docker backend with a client from the standard Docker environment; nothing on
/// failure.
std::unique_ptr<EngineInterface> LoadDocker(const config::Configuration &cfg,
                                            VersionComparer compare);

} // namespace kiv::engine
