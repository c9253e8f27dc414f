#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/config/configuration.h"
#include "app/engine/context.h"
#include "app/engine/engine_config_interface.h"
#include "app/engine/engine_interface.h"
#include "app/engine/station_gate.h"

namespace kiv::engine {

/// How long a compose run and the checks around it may take.
inline constexpr std::chrono::minutes kComposeDeadline{20};

/// Host places and waits the facade uses; tests point them elsewhere.
struct EngineHost {
  std::function<void(std::chrono::seconds)> sleep;            // fixed waits between re-checks
  std::function<std::chrono::steady_clock::time_point()> now; // the clock those waits move
  std::function<bool()> hasSyslog; // whether rsyslog rules can be installed
  std::string systemdUnitDirectory = "/etc/systemd/system";
  std::string selfExecutable = "/proc/self/exe"; // the running installer
};

/// Returns the real host: real sleeps, the real rsyslog check, the real systemd directory.
EngineHost DefaultEngineHost();

/// An image that an install would pull, or that it would miss.
struct ImageChange {
  std::string image;
  std::string reason; // "not present", "the registry has sha256:...", ...
};

/// A setting of the engine daemon's configuration that an install would change; an empty value:
/// not set.
struct SettingChange {
  std::string name;
  std::string before;
  std::string after;
};

/// The one facade over the container engine: the station's lifecycle on top of a backend.
class Engine {
public:
  Engine(config::Configuration &cfg, EngineInterface *backend,
         std::unique_ptr<EngineConfigInterface> engineConfig,
         EngineHost host = DefaultEngineHost());

  /// Returns the backend, or nullptr when loading it failed. Without one every operation but
  /// `Check` logs an error and fails.
  EngineInterface *Backend() const { return engine_; }
  /// Replaces the backend and the daemon configuration handler.
  void SetBackend(EngineInterface *backend, std::unique_ptr<EngineConfigInterface> engineConfig);

  /// Returns true when there is a backend and its engine passes the checks.
  bool Check();
  /// Takes the station down when it runs and brings it up from the compose file.
  bool Start();
  /// Brings the compose file up over the running station: the engine recreates only the
  /// containers whose image or settings changed and removes those of services that are gone.
  bool Apply();
  /// Returns whether `Apply` leaves unchanged containers running; where it does not, an update
  /// takes the whole station down and up again.
  bool AppliesInPlace() const;
  /// Watches the station's containers until they have settled (true) or one fails, or the
  /// timeout passes (false, with the faults). `expected` is the compose file's container count;
  /// `progress` hears where the wait stands after each look.
  bool WaitUntilUp(int64_t expected, const GateSettings &settings,
                   const std::function<void(const std::string &)> &progress,
                   std::vector<ContainerFault> *faults, std::string *summary);
  /// Takes the station down through the compose tool; false when something still runs.
  bool Stop();
  /// Stops, kills, waits for and removes every station container and removes the station network.
  bool ExplicitlyStopAndRemoveAllContainers();
  /// Stops every running station container.
  bool StopAllContainers(const Context &ctx);
  /// Kills every station container that still runs.
  bool KillAllContainers(const Context &ctx);
  /// Waits until no station container runs.
  bool WaitForAllContainersToFinish(const Context &ctx);
  /// Removes every station container, in up to three passes.
  bool RemoveAllContainers(const Context &ctx);
  /// Pulls every image of the station registry at the same time; foreign images must be local.
  bool PullAllImages(const std::vector<std::string> &imageNames);
  /// Rewrites the engine daemon's configuration when needed and then restarts the engine.
  bool ReconfigureEngine();
  /// Returns whether `ReconfigureEngine` would rewrite the daemon's configuration (and so restart
  /// the engine), writing nothing; true also when that cannot be told.
  bool ConfigurationWouldChange();
  /// Puts back the daemon configuration this run's `ReconfigureEngine` replaced and restarts the
  /// engine with it; true at once when this run changed nothing there.
  bool RestorePreviousConfiguration();
  /// Deletes every station volume.
  bool DeleteAllVolumes();
  /// Deletes the registry's local images that are not needed.
  bool DeleteUnusedImages(const std::string &registry,
                          const std::vector<std::string> &neededImages);
  /// Returns true when an image of exactly this name is present locally.
  bool LocalImageExists(const std::string &imageName);
  /// Lists the running station containers that also carry the extra label.
  NameList GetRunningContainersByTag(const std::string &extraTag);
  /// Returns whether the engine can give an IPv6 subnet to a network that enables IPv6 without
  /// naming one: by itself or from a pool of its daemon's configuration. Nothing when that cannot
  /// be told (logged).
  std::optional<bool> GivesIpv6Subnets();
  /// Reports the engine's versions and every station container's state; changes nothing.
  StationReport DescribeStation();
  /// Installs and enables the boot unit when the engine needs one.
  bool InstallSystemdService();
  /// Disables and removes the boot unit and the installer copy.
  bool UninstallSystemdService();

  // What an install would change, asked without changing anything.
  /// The images an install would pull because the engine lacks them or the registry has another
  /// digest for them, and foreign images that are missing; nothing when the engine cannot tell
  /// (logged).
  std::optional<std::vector<ImageChange>> PlanImages(const std::vector<std::string> &imageNames);
  /// Whether `ReconfigureEngine` would rewrite the daemon's configuration; nothing when it cannot
  /// be read (logged).
  std::optional<bool> EngineConfigurationWouldChange();
  /// After EngineConfigurationWouldChange: which of the managed settings it would change.
  std::vector<SettingChange> EngineSettingChanges() const;
  /// What `InstallSystemdService` would write: pairs of an action ("create", "refresh") and
  /// the path concerned.
  std::vector<std::pair<std::string, std::string>> PlanSystemdService();

private:
  /// False, with an error naming the operation, when loading the backend failed.
  bool hasBackend(const char *operation) const;
  /// Reads the daemon's configuration (once per run) and applies this run's settings to it in
  /// memory.
  bool loadWithRunSettings();
  bool removeStationNetwork(const Context &ctx);
  bool retryRemoveStationNetwork(const Context &ctx);
  /// Restarts the engine after its configuration files changed; when it does not come back,
  /// puts the previous files back and restarts once more, so the host keeps a working engine.
  bool restartWithNewConfiguration();
  bool engineAnswers(const Context &ctx);
  bool createSelfCopy();
  void removeSelfCopy();
  std::string selfCopyPath() const;
  std::string unitPath() const;
  /// The program the existing unit starts at boot; nothing (logged) when it cannot be read.
  std::optional<std::string> unitProgram() const;

  config::Configuration &cfg_;
  EngineInterface *engine_;
  std::unique_ptr<EngineConfigInterface> engineConfig_;
  /// Whether engineConfig_ was read, once read: a second read would log its warnings again.
  std::optional<bool> engineConfigLoaded_;
  // The managed settings as read, before this run's adjustments.
  std::vector<std::pair<std::string, std::string>> loadedSettings_;
  EngineHost host_;
  bool reconfigured_ = false; // this run rewrote the daemon's configuration
};

/// Returns the process-wide facade, setting it up on first use; nullptr for a missing or unknown
/// engine.
Engine *Get();

} // namespace kiv::engine
