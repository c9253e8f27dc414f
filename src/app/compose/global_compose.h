#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/compose/collection.h"
#include "app/compose/components/browsers.h"
#include "app/compose/components/generic.h"
#include "app/compose/components/host_labels.h"
#include "app/compose/components/networks.h"
#include "app/config/configuration.h"
#include "app/host/atomic_file.h"
#include "app/host/open_directory.h"

namespace kiv::compose {

/// Returns the names of the station's running containers that carry a label with a value, asked
/// as "label=value"; nothing when the engine could not list them (it has logged why).
using RunningContainersQuery =
    std::function<std::optional<std::vector<std::string>>(const std::string &labelFilter)>;

/// The root of compose generation: the `global` component, the pool of service components,
/// the network and the browser catalogue, assembled into the compose, env and browsers files.
class GlobalCompose : public Generic {
public:
  GlobalCompose(kiv::config::Configuration &cfg, std::shared_ptr<const ConfigSource> source);

  /// Builds the assembly and loads the browser catalogue; nothing (after reporting
  /// "cannot load configuration") when the configuration is unavailable.
  static std::unique_ptr<GlobalCompose> Global(kiv::config::Configuration *cfg,
                                               std::shared_ptr<const ConfigSource> source);

  /// Fills the pool with the components of the configured station kind.
  void AddServices();
  /// Offers a value change to `global`, the pooled components, then `networks`; records
  /// "value %s cannot be used" on `global` when nobody accepts it.
  bool SetValue(const std::string &path, const std::string &value);
  /// Splits one `--set` element at its first "=" and routes it; records "invalid flag: %s"
  /// when it has no "=" or nothing before it.
  bool SetValueFlag(const std::string &element);
  /// Routes every merged `--set` element in order; stops at the first refusal.
  bool ApplyCommandLineValues();
  /// Reconciles every agent's replica count with the stored count; `--set` beats stored
  /// beats the values file, and the stored record is updated.
  void MergeAgentsScalingAndCommandLineValues();
  /// Removes agents scaled to 0, the selenium proxy without webdriver, and the statistics
  /// exporter without endpoint and token.
  void FilterServices();

  /// Returns whether `global` or a pooled component has the value path.
  bool IsConfigurableValue(const std::string &path);
  /// Returns the paths of `global`, then of `networks`, then of the pooled components by name,
  /// each component's paths sorted.
  std::vector<std::string> GetAllConfigurableValues();
  /// Returns whether `global`, `networks` or a pooled component has recorded an error.
  bool ErrorDetected();
  /// Renders the three files once and returns whether no component recorded an error.
  bool Check();
  /// Returns the images of the pooled components, then the browser images when webdriver runs.
  std::vector<std::string> GetAllImages();

  /// Returns the compose file content; empty when `global` has recorded an error.
  std::string GetComposeFile();
  /// Returns the env file content: the global block, then the non-empty component blocks.
  std::string GetEnvFile();
  /// Returns the browsers file content; empty (after "cannot load browsers") on failure.
  std::string GetBrowsersFile();

  /// Writes the compose file (mode 0640 when created).
  bool DumpComposeFile();
  /// Writes the env file (mode 0640 when created).
  bool DumpEnvFile();
  /// Writes the browsers file (mode 0644 when created).
  bool DumpBrowsersFile();
  /// Writes the same three files below the open `dir` instead of the installation directory,
  /// each at its place relative to it and never through a link; their contents do not depend on
  /// where they are written.
  bool DumpFilesInto(const kiv::host::OpenDirectory &dir);

  /// Mounts the host folder of extra CA certificates (`global.caDirectory`) into every pooled
  /// service whose image family can take it; nothing on a public station.
  bool AddCustomCaDirectory();
  /// Mounts the installer's copy of the host's Kerberos configuration into the pooled services
  /// that need it when Kerberos is enabled; nothing on a public station.
  bool AddKerberos();
  /// Makes every pooled service but `pdns` resolve names through `pdns` on a public station.
  bool AddDns();
  /// Runs the CA update command of their family in the running containers that ask for it, one
  /// after the other; a failing container does not stop the others but makes the result false.
  bool RunUpdateContainerCaCerts();
  /// Sets how the running containers are found; without a query the CA update fails. The engine
  /// sits above this layer, so whoever owns both hands its query in.
  void UseRunningContainersQuery(RunningContainersQuery query) {
    runningContainers_ = std::move(query);
  }

  /// Replaces the check of the CA folder on the host (the real one by default) for tests.
  using HostFolderCheck = std::function<bool(const std::string &, std::string *)>;
  void UseCaFolderCheck(HostFolderCheck check) { caFolderCheck_ = std::move(check); }

  /// Returns the pool.
  Collection &Services() { return services_; }
  /// Returns the network component.
  Networks &GetNetworks() { return networks_; }
  /// Returns the browser catalogue.
  Browsers &GetBrowsers() { return browsers_; }

private:
  bool dumpFile(const std::string &directory, const std::string &fileName, const std::string &data,
                const std::string &kind, bool sensitive,
                kiv::host::ModePolicy policy = kiv::host::ModePolicy::KeepExisting);
  bool updateCaInContainers(const CaFamily &family, const std::vector<std::string> &containers);

  kiv::config::Configuration &cfg_;
  std::shared_ptr<const ConfigSource> source_;
  Collection services_;
  Browsers browsers_;
  Networks networks_;
  RunningContainersQuery runningContainers_;
  HostFolderCheck caFolderCheck_;
};

/// Returns the process-wide assembly for the loaded configuration, built on first use;
/// nullptr when the configuration is unavailable.
GlobalCompose *Get();

} // namespace kiv::compose
