#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/engine/context.h"

namespace kiv::engine {

/// A list of engine names and whether the listing succeeded (a failed listing has logged why).
struct NameList {
  std::vector<std::string> names;
  bool ok = false;
};

/// A request body read piece by piece: fills up to `n` bytes of `buf` and returns how many (0 at
/// the end), or -1 when the source failed.
using BodyReader = std::function<long(char *buf, size_t n)>;

/// One station container as the engine reports it.
struct ContainerReport {
  std::string name;
  std::string component; // the station's component label
  std::string image;
  std::string state;  // the engine's word: "running", "exited", ...
  std::string health; // empty when the container has no health check
  int64_t restarts = 0;
  std::string id;
  std::string startedAt; // the engine's time stamp of the last start
  std::string reference; // the image reference it was created from
  std::string imageId;   // the image it runs, which a later pull of the reference does not change
  int64_t exitCode = 0;  // of the last exit
};

/// What an operator asks of the engine about the station; `ok` false when it could not be read
/// (logged).
struct StationReport {
  std::vector<std::pair<std::string, std::string>> versions; // component, version
  std::vector<ContainerReport> containers;
  bool ok = false;
};

/// The primitive operations a container engine backend offers the facade.
class EngineInterface {
public:
  virtual ~EngineInterface() = default;

  /// Returns true when the engine answers and it, its API and its compose tool are recent enough.
  virtual bool Check() = 0;
  /// Removes one image by its repository:tag name, forcibly.
  virtual bool DeleteImage(const Context &ctx, const std::string &image) = 0;
  /// Removes one volume, forcibly.
  virtual bool DeleteVolume(const Context &ctx, const std::string &volume) = 0;
  /// Lists the station's containers (running ones unless `all`), optionally also by an extra label.
  virtual NameList GetContainers(const Context &ctx, const std::string &extraTag, bool all) = 0;
  /// Lists every repository:tag of every local image.
  virtual NameList GetImages(const Context &ctx) = 0;
  /// Lists the station's running containers, optionally also by an extra label.
  virtual NameList GetRunningContainers(const Context &ctx, const std::string &extraTag) = 0;
  /// Lists the station's volumes, optionally also by an extra label.
  virtual NameList GetVolumes(const Context &ctx, const std::string &extraTag) = 0;
  /// Sends the KILL signal to a container.
  virtual bool KillContainer(const Context &ctx, const std::string &container) = 0;
  /// Pulls an image with the registry credentials; returns the failure text, logs nothing.
  virtual std::optional<std::string> PullImage(const Context &ctx, const std::string &image) = 0;
  /// Exports the images as one archive in the engine's own save format (layers the images share
  /// stored once), handed to `sink` piece by piece; returns the failure text, logs nothing.
  virtual std::optional<std::string>
  SaveImages(const Context &ctx, const std::vector<std::string> &images,
             const std::function<bool(std::string_view)> &sink) = 0;
  /// Loads every image of an archive in the engine's save format, `size` bytes read from `body`;
  /// returns the failure text, logs nothing.
  virtual std::optional<std::string> LoadImages(const Context &ctx, const BodyReader &body,
                                                uint64_t size) = 0;
  /// Returns a local image's ID ("sha256:<hex>", the digest of its configuration); nothing, with
  /// the reason, when it cannot be inspected. Logs nothing.
  virtual std::optional<std::string> ImageId(const Context &ctx, const std::string &image,
                                             std::string *why) = 0;
  /// Removes a container and its anonymous volumes, forcibly; a failure is only logged.
  virtual void RemoveContainer(const Context &ctx, const std::string &container) = 0;
  /// Removes a network; true also when it does not exist.
  virtual bool RemoveNetwork(const Context &ctx, const std::string &network) = 0;
  /// Restarts the engine's system service.
  virtual bool Restart(const Context &ctx) = 0;
  /// Switches every station container's restart policy off and takes the compose project down.
  virtual bool RunComposeDown(const Context &ctx) = 0;
  /// Brings the compose project up, detached.
  virtual bool RunComposeUp(const Context &ctx) = 0;
  /// Brings the compose project up over what runs, detached, removing the containers of services
  /// the file no longer has.
  virtual bool RunComposeApply(const Context &ctx) = 0;
  /// Returns whether `RunComposeApply` recreates only the containers whose image or settings
  /// changed and leaves the others running.
  virtual bool RecreatesOnlyChangedServices() const = 0;
  /// Gives a local image (by ID) the repository:tag reference, moving the tag from another image.
  virtual bool TagImage(const Context &ctx, const std::string &id, const std::string &image) = 0;
  /// Stops a container with a grace period of 30 seconds.
  virtual bool StopContainer(const Context &ctx, const std::string &container) = 0;
  /// Blocks until the container no longer runs.
  virtual bool WaitForContainerToFinish(const Context &ctx, const std::string &container) = 0;
  /// Returns whether the engine chooses an IPv6 subnet by itself for a network that enables IPv6
  /// without naming one, whatever its daemon configuration says; nothing when that cannot be
  /// told (logged).
  virtual std::optional<bool> GivesIpv6Subnets(const Context &ctx) = 0;
  /// Reports the engine's versions and every station container, running or not, with its
  /// state, health and restart count; changes nothing.
  virtual StationReport DescribeStation(const Context &ctx) = 0;
  /// Returns the engine's own report about itself (its info page) as JSON text; nothing, with
  /// the reason, when it cannot be read. Logs nothing: a support bundle notes the reason.
  virtual std::optional<std::string> EngineInfo(const Context &ctx, std::string *why) = 0;
  /// Returns the last `lines` lines of a container's standard output and error; nothing, with
  /// the reason, when they cannot be read. Logs nothing.
  virtual std::optional<std::string> ContainerLogTail(const Context &ctx,
                                                      const std::string &container, int lines,
                                                      std::string *why) = 0;
  /// Returns the registry digests ("name@sha256:...") a local image was pulled by: an empty list
  /// when the engine has no image of that reference; nothing, with the reason, when it cannot
  /// be read. Logs nothing.
  virtual std::optional<std::vector<std::string>>
  LocalImageDigests(const Context &ctx, const std::string &image, std::string *why) = 0;
  /// Returns the digest the registry gives for the image reference now, asked with the station
  /// registry's credentials; nothing, with the reason, when the registry or the engine does not
  /// tell. Logs nothing.
  virtual std::optional<std::string> RegistryDigest(const Context &ctx, const std::string &image,
                                                    std::string *why) = 0;
};

} // namespace kiv::engine
