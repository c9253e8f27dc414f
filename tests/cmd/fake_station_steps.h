#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/log/logger.h"
#include "cmd/last_run.h"
#include "cmd/station_steps.h"

namespace kiv::cmd::testing {

/// Steps that record every call in order and succeed unless named in `failing`; a failing step
/// logs an error as the real ones do, so that the run is flagged as failed.
class FakeStationSteps : public StationSteps {
public:
  std::vector<std::string> calls;
  std::set<std::string> failing;
  /// Steps that return false without logging an error, as a step that only gives up does.
  std::set<std::string> declining;
  std::vector<std::string> images{"127.0.0.2/kiv/redis:1", "127.0.0.2/kiv/api:2"};
  std::vector<std::string> pulled;
  std::vector<std::string> neededImages;
  std::string purgedRegistry;
  /// A signal arrives while the call of this text runs (it fails when it is also in `failing`).
  std::string interruptedDuring;
  int signalNumber = 15;
  /// The signal `Interruption` answers: none until `interruptedDuring` has been called.
  int signal = 0;
  /// The answer of `EngineConfigurationChanges`: true keeps the order that stops first.
  bool engineConfigurationChanges = true;

  bool SanityCheck() override { return step("SanityCheck"); }
  bool LoadComponents() override { return step("LoadComponents"); }
  bool SetComponentValue(const std::string &path, const std::string &value) override {
    return step("SetComponentValue " + path + "=" + value);
  }
  bool ApplyCommandLineValues() override { return step("ApplyCommandLineValues"); }
  bool PrepareLocalState() override { return step("PrepareLocalState"); }
  void MergeAgentsScaling() override { calls.push_back("MergeAgentsScaling"); }
  void FilterServices() override { calls.push_back("FilterServices"); }
  bool AddKerberos() override { return step("AddKerberos"); }
  bool AddDns() override { return step("AddDns"); }
  bool DumpNginxConfig() override { return step("DumpNginxConfig"); }
  bool CheckComponents() override { return step("CheckComponents"); }
  std::vector<std::string> GetAllImages() override {
    calls.push_back("GetAllImages");
    return images;
  }
  bool AddCustomCaDirectory() override { return step("AddCustomCaDirectory"); }
  bool ComponentErrorDetected() override { return quiet("ComponentErrorDetected"); }
  int Interruption() override { return signal; }
  bool ReadStationInstallationData() override { return step("ReadStationInstallationData"); }
  bool LoadIdentity() override { return step("LoadIdentity"); }
  bool ReadSyntheticsInstallationData() override { return step("ReadSyntheticsInstallationData"); }
  bool StartStationInstallation() override { return step("StartStationInstallation"); }
  bool EndStationInstallation(bool success) override {
    return step(std::string("EndStationInstallation ") + (success ? "true" : "false"));
  }
  void EndSyntheticsInstallation(bool success) override {
    calls.push_back(std::string("EndSyntheticsInstallation ") + (success ? "true" : "false"));
  }
  bool ReportUninstallation() override { return step("ReportUninstallation"); }
  bool EngineAvailable() override { return step("EngineAvailable"); }
  bool EngineCheck() override { return step("EngineCheck"); }
  bool CheckStationNetwork() override { return step("CheckStationNetwork"); }
  bool StopStation() override { return step("StopStation"); }
  bool ExplicitlyStopAndRemoveAllContainers() override {
    return step("ExplicitlyStopAndRemoveAllContainers");
  }
  bool DeleteAllVolumes() override { return step("DeleteAllVolumes"); }
  bool ReconfigureEngine() override { return step("ReconfigureEngine"); }
  bool EngineConfigurationChanges() override {
    calls.push_back("EngineConfigurationChanges");
    return engineConfigurationChanges;
  }
  bool PullAllImages(const std::vector<std::string> &list) override {
    pulled = list;
    return step("PullAllImages");
  }
  bool InstallSystemdService() override { return step("InstallSystemdService"); }
  bool UninstallSystemdService() override { return step("UninstallSystemdService"); }
  bool StartStation() override { return step("StartStation"); }
  bool RunUpdateContainerCaCerts() override { return step("RunUpdateContainerCaCerts"); }
  bool DeleteUnusedImages(const std::string &registry,
                          const std::vector<std::string> &needed) override {
    purgedRegistry = registry;
    neededImages = needed;
    return step("DeleteUnusedImages");
  }
  // The references an image archive holds, and what a save reports.
  std::vector<std::string> archived;
  uint64_t savedBytes = 3 * 1024 * 1024;
  std::vector<std::string> saved;
  // The station that ran before the run, whether the engine updates it in place, and what
  // watching the started station finds (taken front to back; empty means it comes up).
  bool previousStation = false;
  bool inPlace = false;
  std::vector<std::vector<std::string>> waitFaults;
  std::vector<LastRun> lastRuns;
  bool UpdatesInPlace() override { return inPlace; }
  bool ApplyStation() override { return step("ApplyStation"); }
  bool WaitForStation(StationWait &wait) override {
    std::vector<std::string> faults;
    if (!waitFaults.empty()) {
      faults = waitFaults.front();
      waitFaults.erase(waitFaults.begin());
    }
    if (wait.progress) {
      wait.progress("waiting for 2 containers: 1 running, 1 starting");
    }
    wait.faults = faults;
    wait.summary = "2 containers running";
    if (!faults.empty()) {
      calls.push_back("WaitForStation");
      return false;
    }
    return step("WaitForStation");
  }
  bool RememberPreviousStation() override { return previousStation; }
  bool RestoreEngineConfiguration() override { return step("RestoreEngineConfiguration"); }
  bool RestorePreviousImages() override { return step("RestorePreviousImages"); }
  bool RestorePreviousFiles() override { return step("RestorePreviousFiles"); }
  bool RestorePreviousSavedState() override { return step("RestorePreviousSavedState"); }
  void RecordLastRun(const LastRun &run) override { lastRuns.push_back(run); }

  bool CheckImageArchive(const std::string &file, std::vector<std::string> *held) override {
    *held = archived;
    return step("CheckImageArchive " + file);
  }
  bool LoadImageArchive(const std::string &file) override {
    return step("LoadImageArchive " + file);
  }
  bool SaveImageArchive(const std::vector<std::string> &list, const std::string &file,
                        uint64_t *bytes, std::string *sha256) override {
    saved = list;
    *bytes = savedBytes;
    *sha256 = std::string(64, 'a');
    return step("SaveImageArchive " + file);
  }
  bool DumpComposeFile() override { return step("DumpComposeFile"); }
  bool DumpEnvFile() override { return step("DumpEnvFile"); }
  bool DumpBrowsersFile() override { return step("DumpBrowsersFile"); }
  bool InstallSyslog() override { return step("InstallSyslog"); }
  bool UninstallSyslog() override { return step("UninstallSyslog"); }
  bool PrepareRenderState(const std::string &dir) override {
    return step("PrepareRenderState " + dir);
  }
  bool LoadExistingIdentity() override { return step("LoadExistingIdentity"); }
  bool DumpNginxConfigInto(const std::string &dir) override {
    return step("DumpNginxConfigInto " + dir);
  }
  bool DumpFilesInto(const std::string &dir) override { return step("DumpFilesInto " + dir); }
  // What PlanChanges answers when it does not fail.
  ChangePlan plan;
  std::vector<std::string> plannedImages;
  std::optional<ChangePlan> PlanChanges(const std::string &dir,
                                        const std::vector<std::string> &imageList) override {
    plannedImages = imageList;
    if (!step("PlanChanges " + dir)) {
      return std::nullopt;
    }
    return plan;
  }
  void DeleteSynthetics() override { calls.push_back("DeleteSynthetics"); }
  bool Save(bool installed) override {
    return step(std::string("Save ") + (installed ? "true" : "false"));
  }
  void KeepSavedValues() override { calls.push_back("KeepSavedValues"); }
  bool DeleteSavedState() override { return step("DeleteSavedState"); }

  /// Returns true when a call whose text starts with `prefix` was made.
  bool Called(const std::string &prefix) const {
    for (const auto &c : calls) {
      if (c.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }

private:
  // Matches either the whole call text or its first word, so "Save" fails both saves.
  bool fails(const std::string &call) const {
    return failing.count(call) > 0 || failing.count(call.substr(0, call.find(' '))) > 0;
  }
  bool step(const std::string &call) {
    calls.push_back(call);
    if (!interruptedDuring.empty() && call == interruptedDuring) {
      signal = signalNumber;
    }
    if (fails(call)) {
      log::Get().Error("%s failed", call);
      return false;
    }
    return declining.count(call) == 0;
  }
  // Queries: their answer is not a failure.
  bool quiet(const std::string &call) {
    calls.push_back(call);
    return !fails(call);
  }
};

} // namespace kiv::cmd::testing
