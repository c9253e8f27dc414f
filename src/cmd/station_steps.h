#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config/configuration.h"
#include "cmd/change_plan.h"

namespace kiv::cmd {

struct LastRun;

/// What watching a started station tells the flow.
struct StationWait {
  /// Hears where the wait stands after each look ("waiting for 13 containers: ...").
  std::function<void(const std::string &)> progress;
  std::string summary;             // once up: "13 containers running"
  std::vector<std::string> faults; // otherwise: "kiv-api exited with status 3", ...
};

/// Every call the station flows make into the rest of the program. Each operation that can fail
/// has logged its own error when it returns false; the flows only decide the order, the
/// conditions and the console lines around them. Unit tests replace the whole set with a fake.
class StationSteps {
public:
  virtual ~StationSteps() = default;

  // Host and components.
  /// Obtains the sanity checks and runs them.
  virtual bool SanityCheck() = 0;
  /// Obtains the global compose and registers every component; false when there is none.
  virtual bool LoadComponents() = 0;
  /// Sets one component value; the result is informative only.
  virtual bool SetComponentValue(const std::string &path, const std::string &value) = 0;
  /// Applies the merged `--set` values.
  virtual bool ApplyCommandLineValues() = 0;
  /// Prepares the installation's directories and local state, stopping at the first failure.
  virtual bool PrepareLocalState() = 0;
  /// Applies the agents' scaling and the command-line replica values.
  virtual void MergeAgentsScaling() = 0;
  /// Drops the components that will not run.
  virtual void FilterServices() = 0;
  virtual bool AddKerberos() = 0;
  virtual bool AddDns() = 0;
  virtual bool DumpNginxConfig() = 0;
  /// Renders the station once to check it.
  virtual bool CheckComponents() = 0;
  virtual std::vector<std::string> GetAllImages() = 0;
  virtual bool AddCustomCaDirectory() = 0;
  /// Whether a component has reported an error.
  virtual bool ComponentErrorDetected() = 0;
  /// The signal that interrupted the run, 0 while none has.
  virtual int Interruption() = 0;

  // Control plane and identity.
  /// Reads the station API's installation data; false when the client is absent.
  virtual bool ReadStationInstallationData() = 0;
  /// Loads the identity, requesting a certificate when needed.
  virtual bool LoadIdentity() = 0;
  /// Reads the synthetics location and installation data; false when the client is absent.
  virtual bool ReadSyntheticsInstallationData() = 0;
  virtual bool StartStationInstallation() = 0;
  virtual bool EndStationInstallation(bool success) = 0;
  virtual void EndSyntheticsInstallation(bool success) = 0;
  /// Reports the uninstallation; false when the client is absent.
  virtual bool ReportUninstallation() = 0;

  // Engine.
  /// Obtains the engine facade; false when it cannot be obtained.
  virtual bool EngineAvailable() = 0;
  /// Obtains the engine facade and checks the engine.
  virtual bool EngineCheck() = 0;
  /// Checks that the engine can create the station network of the rendered compose file.
  virtual bool CheckStationNetwork() = 0;
  virtual bool StopStation() = 0;
  virtual bool ExplicitlyStopAndRemoveAllContainers() = 0;
  virtual bool DeleteAllVolumes() = 0;
  virtual bool ReconfigureEngine() = 0;
  /// Returns whether `ReconfigureEngine` would change the engine's configuration and restart
  /// it; true also when that cannot be told.
  virtual bool EngineConfigurationChanges() = 0;
  virtual bool PullAllImages(const std::vector<std::string> &images) = 0;
  virtual bool InstallSystemdService() = 0;
  virtual bool UninstallSystemdService() = 0;
  virtual bool StartStation() = 0;
  virtual bool RunUpdateContainerCaCerts() = 0;
  virtual bool DeleteUnusedImages(const std::string &registry,
                                  const std::vector<std::string> &neededImages) = 0;
  /// Returns whether the engine can bring the new compose file up over the running station,
  /// recreating only what changed: the saved installation's kinds and engine are this run's, and
  /// the engine keeps unchanged containers running.
  virtual bool UpdatesInPlace() = 0;
  /// Brings the new compose file up over the running station.
  virtual bool ApplyStation() = 0;
  /// Watches the started station until every container has settled; false, with the failing
  /// containers in `wait.faults` and their last log lines in the detailed log, when one exits,
  /// restarts or turns unhealthy or the timeout passes.
  virtual bool WaitForStation(StationWait &wait) = 0;

  // The station that ran before, for a failed update to go back to.
  /// Remembers the running station's files, saved installation and the IDs of the images its
  /// compose file names, before anything of them changes; false when no station was installed.
  virtual bool RememberPreviousStation() = 0;
  /// Puts back the engine daemon configuration this run replaced, restarting the engine.
  virtual bool RestoreEngineConfiguration() = 0;
  /// Gives the remembered image IDs their references back where a pull moved them.
  virtual bool RestorePreviousImages() = 0;
  /// Writes the remembered compose, env and browsers files back.
  virtual bool RestorePreviousFiles() = 0;
  /// Writes the remembered saved installation and agents file back.
  virtual bool RestorePreviousSavedState() = 0;
  /// Keeps how this run ended for `status`.
  virtual void RecordLastRun(const LastRun &run) = 0;

  // Image archives.
  /// Checks an image archive against its manifest and returns the references it holds; false
  /// after logging every fault.
  virtual bool CheckImageArchive(const std::string &file, std::vector<std::string> *held) = 0;
  /// Loads a checked image archive into the engine.
  virtual bool LoadImageArchive(const std::string &file) = 0;
  /// Saves the local images into one archive with its manifest; its size in bytes in `bytes`,
  /// its SHA-256 in `sha256`.
  virtual bool SaveImageArchive(const std::vector<std::string> &images, const std::string &file,
                                uint64_t *bytes, std::string *sha256) = 0;

  // Files on the host.
  virtual bool DumpComposeFile() = 0;
  virtual bool DumpEnvFile() = 0;
  virtual bool DumpBrowsersFile() = 0;
  virtual bool InstallSyslog() = 0;
  virtual bool UninstallSyslog() = 0;
  /// Removes the identity directory.
  virtual void DeleteSynthetics() = 0;
  /// Writes the saved installation file.
  virtual bool Save(bool installed) = 0;
  /// Puts back the values the saved installation held in place of the run's own, so that a run
  /// that refused its values does not save them.
  virtual void KeepSavedValues() = 0;
  /// Removes the saved installation (with `--purge` also assets, logs and the agents file).
  virtual bool DeleteSavedState() = 0;

  // Rendering only: what an install would write goes below a directory, the host keeps the rest.
  /// Reads the local state an install reads without creating anything on the host; the host's
  /// Kerberos configuration is copied below `dir` where an install would copy it.
  virtual bool PrepareRenderState(const std::string &dir) = 0;
  /// Uses the identity on disk; false when a synthetics station would have to request one.
  virtual bool LoadExistingIdentity() = 0;
  /// Writes the public front's files below `dir`.
  virtual bool DumpNginxConfigInto(const std::string &dir) = 0;
  /// Writes the compose, env and browsers files below `dir`.
  virtual bool DumpFilesInto(const std::string &dir) = 0;
  /// Compares what an install would do with the host: the files rendered below `dir`, the log
  /// rules, the engine's daemon configuration, the boot unit, the `images`, the station's
  /// containers and the saved installation. Nothing when something cannot be read (logged).
  virtual std::optional<ChangePlan> PlanChanges(const std::string &dir,
                                                const std::vector<std::string> &images) = 0;
};

/// Returns the steps backed by the process-wide objects of the real program.
std::unique_ptr<StationSteps> MakeStationSteps(config::Configuration &cfg);

} // namespace kiv::cmd
