/*
 * Carries out the steps of the command flows by passing each one to the subsystem that does the
 * work, such as the compose assembly, the engine, the station's API or the saved configuration.
 * The flow decides the order and when to stop; the steps report back, usually with a bool. Some
 * steps leave state in the object for later ones, so one object has to serve the whole run: an
 * image archive is checked before it is loaded, the previous station is remembered before it is
 * restored, and a render directory is prepared before files are written into it.
 */
#include "cmd/station_steps.h"

#include <filesystem>

#include "app/api/station_api.h"
#include "app/api/synthetics_api.h"
#include "app/build/version.h"
#include "app/bundle/mask.h"
#include "app/compose/global_compose.h"
#include "app/config/files.h"
#include "app/config/installation_paths.h"
#include "app/config/persistence.h"
#include "app/engine/engine.h"
#include "app/host/directories.h"
#include "app/host/file_io.h"
#include "app/host/paths.h"
#include "app/identity/identity.h"
#include "app/images/image_archive.h"
#include "app/interrupt/interrupt.h"
#include "app/log/logger.h"
#include "app/public/nginx.h"
#include "app/sanity/sanity.h"
#include "app/syslog/syslog.h"
#include "cmd/last_run.h"
#include "cmd/previous_station.h"
#include "cmd/running_containers.h"
#include "cmd/station_network.h"
#include "cmd/status.h"

namespace kiv::cmd {

namespace {

// The steps of the real program: each call goes to the process-wide object of its subsystem,
// obtained when the step runs so that a flow that stops early never creates the later ones.
class ProcessStationSteps final : public StationSteps {
public:
  explicit ProcessStationSteps(config::Configuration &cfg) : cfg_(cfg) {}

  bool SanityCheck() override { return sanity::Check(); }

  bool LoadComponents() override {
    compose::GlobalCompose *global = compose::Get();
    if (global == nullptr) {
      return false;
    }
    // The query is handed over before the services are added, so that it is in place for whatever
    // asks during the adding. It looks the engine up only when called, so handing it over creates
    // none.
    global->UseRunningContainersQuery(EngineRunningContainers());
    global->AddServices();
    return true;
  }

  bool SetComponentValue(const std::string &path, const std::string &value) override {
    return withCompose([&](compose::GlobalCompose &g) { return g.SetValue(path, value); });
  }

  bool ApplyCommandLineValues() override {
    return withCompose([](compose::GlobalCompose &g) { return g.ApplyCommandLineValues(); });
  }

  bool PrepareLocalState() override {
    // Evaluated from left to right up to the first failure: what follows is not attempted, and the
    // directories prepared before it are left in place.
    return config::PrepareInstallationDirectory(cfg_) && config::PrepareIdentityDirectory(cfg_) &&
           config::PrepareBrowsersDirectory(cfg_) && config::PrepareLogsDirectory(cfg_) &&
           config::PrepareAssetDirectory(cfg_) && config::LoadSavedAgentsConfig(cfg_) &&
           config::CopyKerberosConfig(cfg_);
  }

  // This step has no result to give: the lambda's true only satisfies withCompose, and without an
  // assembly nothing happens. FilterServices works the same way.
  void MergeAgentsScaling() override {
    withCompose([](compose::GlobalCompose &g) {
      g.MergeAgentsScalingAndCommandLineValues();
      return true;
    });
  }

  void FilterServices() override {
    withCompose([](compose::GlobalCompose &g) {
      g.FilterServices();
      return true;
    });
  }

  bool AddKerberos() override {
    return withCompose([](compose::GlobalCompose &g) { return g.AddKerberos(); });
  }

  bool AddDns() override {
    return withCompose([](compose::GlobalCompose &g) { return g.AddDns(); });
  }

  bool DumpNginxConfig() override { return publicweb::DumpNginxConfig(); }

  bool CheckComponents() override {
    return withCompose([](compose::GlobalCompose &g) { return g.Check(); });
  }

  std::vector<std::string> GetAllImages() override {
    compose::GlobalCompose *global = compose::Get();
    return global == nullptr ? std::vector<std::string>{} : global->GetAllImages();
  }

  bool AddCustomCaDirectory() override {
    return withCompose([](compose::GlobalCompose &g) { return g.AddCustomCaDirectory(); });
  }

  // Without an assembly no component can have reported an error, hence false.
  bool ComponentErrorDetected() override {
    compose::GlobalCompose *global = compose::Get();
    return global != nullptr && global->ErrorDetected();
  }

  // Zero means that no signal has come; RunProgress takes any other value as an interruption.
  int Interruption() override { return interrupt::Received(); }

  bool ReadStationInstallationData() override {
    api::Api *client = api::Get();
    return client != nullptr && client->GetInstallationData();
  }

  bool LoadIdentity() override {
    identity::Identity *id = identity::Get();
    return id != nullptr && id->Load();
  }

  bool ReadSyntheticsInstallationData() override {
    api::SyntheticsApi *client = api::GetSyntheticsApi();
    // The location is asked for first, and a failure there skips the request for the installation
    // data.
    return client != nullptr && client->GetLocation() && client->GetInstallationData();
  }

  bool StartStationInstallation() override {
    api::Api *client = api::Get();
    return client != nullptr && client->StartInstallation();
  }

  bool EndStationInstallation(bool success) override {
    api::Api *client = api::Get();
    return client != nullptr && client->EndInstallation(success);
  }

  void EndSyntheticsInstallation(bool success) override {
    if (api::SyntheticsApi *client = api::GetSyntheticsApi(); client != nullptr) {
      client->EndInstallation(success);
    }
  }

  bool ReportUninstallation() override {
    api::Api *client = api::Get();
    return client != nullptr && client->Uninstall();
  }

  // Asks only whether there is a facade; EngineCheck also runs the facade's own check.
  bool EngineAvailable() override { return engine::Get() != nullptr; }

  bool EngineCheck() override {
    engine::Engine *facade = engine::Get();
    return facade != nullptr && facade->Check();
  }

  bool CheckStationNetwork() override {
    compose::GlobalCompose *global = compose::Get();
    engine::Engine *facade = engine::Get();
    if (global == nullptr || facade == nullptr) {
      return false;
    }
    // The prefix is needed: inside the class the bare name means this member, which takes no
    // arguments and hides the free function.
    return cmd::CheckStationNetwork(global->GetNetworks().LeavesIpv6SubnetToEngine(),
                                    [facade] { return facade->GivesIpv6Subnets(); });
  }

  bool StopStation() override {
    return withEngine([](engine::Engine &e) { return e.Stop(); });
  }

  bool ExplicitlyStopAndRemoveAllContainers() override {
    return withEngine([](engine::Engine &e) { return e.ExplicitlyStopAndRemoveAllContainers(); });
  }

  bool DeleteAllVolumes() override {
    return withEngine([](engine::Engine &e) { return e.DeleteAllVolumes(); });
  }

  bool ReconfigureEngine() override {
    return withEngine([](engine::Engine &e) { return e.ReconfigureEngine(); });
  }

  bool EngineConfigurationChanges() override {
    engine::Engine *facade = engine::Get();
    // A missing engine counts as a change, so that an unknown is not taken for a configuration
    // that stays as it is.
    return facade == nullptr || facade->ConfigurationWouldChange();
  }

  bool PullAllImages(const std::vector<std::string> &images) override {
    return withEngine([&](engine::Engine &e) { return e.PullAllImages(images); });
  }

  bool InstallSystemdService() override {
    return withEngine([](engine::Engine &e) { return e.InstallSystemdService(); });
  }

  bool UninstallSystemdService() override {
    return withEngine([](engine::Engine &e) { return e.UninstallSystemdService(); });
  }

  bool StartStation() override {
    return withEngine([](engine::Engine &e) { return e.Start(); });
  }

  bool RunUpdateContainerCaCerts() override {
    return withCompose([](compose::GlobalCompose &g) { return g.RunUpdateContainerCaCerts(); });
  }

  bool DeleteUnusedImages(const std::string &registry,
                          const std::vector<std::string> &neededImages) override {
    return withEngine(
        [&](engine::Engine &e) { return e.DeleteUnusedImages(registry, neededImages); });
  }

  // Decides whether an update may be applied to the station as it stands instead of starting
  // everything anew. It takes an engine that can do so, an existing installation and an unchanged
  // station type. For example, with a saved isPublic of false and true in this run, the answer is
  // false before the catalogue is even read.
  bool UpdatesInPlace() override {
    engine::Engine *facade = engine::Get();
    const config::Type &saved = cfg_.savedType;
    if (facade == nullptr || !facade->AppliesInPlace() || !cfg_.general.Installed ||
        saved.engine != cfg_.type.engine || saved.kiv != cfg_.type.kiv ||
        saved.synthetics != cfg_.type.synthetics || saved.isPublic != cfg_.type.isPublic) {
      return false;
    }
    // The selenium proxy reads its browser catalogue when it starts, and compose sees no change
    // of its settings when only the catalogue changes: such an update starts everything anew.
    compose::GlobalCompose *global = compose::Get();
    // The catalogue on disk is compared as text with the one assembled for this run. That only
    // tells something before the new catalogue is written to the same path, since afterwards the
    // two are equal. An unreadable file or a missing assembly counts as a change.
    std::string browsers;
    std::string why;
    if (global == nullptr ||
        !host::ReadFileText(host::JoinPath(cfg_.application.installationPath,
                                           cfg_.application.browsersPath,
                                           cfg_.application.browsersFileName),
                            &browsers, &why) ||
        browsers != global->GetBrowsersFile()) {
      log::Get().Info("the browser catalogue changes: the station is started anew");
      return false;
    }
    return true;
  }

  bool ApplyStation() override {
    return withEngine([](engine::Engine &e) { return e.Apply(); });
  }

  // Blocks until the engine finds the station up or gives up on it. The caller gets the summary
  // through `wait`, and after a failure also the faults, which logFaults adds along with the log
  // lines.
  bool WaitForStation(StationWait &wait) override {
    return withEngine([&](engine::Engine &e) {
      // The file on disk, not the assembly's: a rollback waits for the station put back.
      std::string compose;
      std::string why;
      // Stays 0 when the file cannot be read or gives no count; the wait takes place all the same.
      int64_t expected = 0;
      if (host::ReadFileText(
              host::JoinPath(cfg_.application.installationPath, cfg_.application.composeFileName),
              &compose, &why)) {
        expected = ExpectedContainers(compose).value_or(0);
      }
      engine::GateSettings settings;
      // Negative durations are raised to zero: -5 becomes 0 seconds, while 30 stays 30. Naming
      // int64_t gives both arguments of max one type, whatever integer type the configuration
      // uses.
      settings.settle = std::chrono::seconds(std::max<int64_t>(cfg_.WaitSettle, 0));
      settings.timeout = std::chrono::seconds(std::max<int64_t>(cfg_.WaitTimeout, 0));
      std::vector<engine::ContainerFault> faults;
      if (e.WaitUntilUp(expected, settings, wait.progress, &faults, &wait.summary)) {
        return true;
      }
      logFaults(e, faults, wait);
      return false;
    });
  }

  // Has to run before the station's files and images are changed, because the restore steps put
  // back what is read here. The old snapshot is dropped first, so a failed read leaves none and
  // those steps return false instead of restoring something stale.
  bool RememberPreviousStation() override {
    previous_.reset();
    return withBackend([&](engine::EngineInterface &b) {
      previous_ = ReadPreviousStation(cfg_, b);
      return previous_.has_value();
    });
  }

  bool RestoreEngineConfiguration() override {
    return withEngine([](engine::Engine &e) { return e.RestorePreviousConfiguration(); });
  }

  bool RestorePreviousImages() override {
    // The snapshot is tested first, so that it is not dereferenced when empty and the engine is
    // not asked for nothing.
    return previous_.has_value() &&
           withBackend([&](engine::EngineInterface &b) { return RestoreImages(b, *previous_); });
  }

  bool RestorePreviousFiles() override {
    return previous_.has_value() && RestoreFiles(previous_->stationFiles);
  }

  // Separate from the station's files, so that a flow can put those back without touching the
  // saved state, or the other way round.
  bool RestorePreviousSavedState() override {
    return previous_.has_value() && RestoreFiles(previous_->savedState);
  }

  void RecordLastRun(const LastRun &run) override { WriteLastRun(cfg_, run); }

  // Verifies the archive and keeps both the open file and the result for LoadImageArchive. `held`
  // receives the image references of the manifest only once verification has succeeded; after a
  // failure it is as the caller left it.
  bool CheckImageArchive(const std::string &file, std::vector<std::string> *held) override {
    // Opened once: the load, minutes later, reads the very file that was checked.
    std::string why;
    archive_ = images::ArchiveFile::Open(file, &why);
    if (!archive_) {
      log::Get().Error("the image archive %s is refused: %s", file, why);
      return false;
    }
    checkedArchive_ = images::VerifyArchive(*archive_, cfg_.ImagesSha256);
    if (!checkedArchive_) {
      // With archive_ empty, LoadImageArchive refuses as well, so a file that failed verification
      // is not loaded later.
      archive_.reset();
      return false;
    }
    held->clear();
    for (const auto &image : checkedArchive_->manifest.images) {
      held->push_back(image.reference);
    }
    return true;
  }

  bool LoadImageArchive(const std::string &file) override {
    // The path is only compared here, not opened again: this catches a flow that asks for another
    // archive than the one it had checked.
    if (!archive_ || archive_->Path() != file || !checkedArchive_) {
      log::Get().Error("the image archive %s was not checked before its load", file);
      return false;
    }
    return withBackend([&](engine::EngineInterface &b) {
      return images::LoadArchive(b, *archive_, *checkedArchive_);
    });
  }

  bool SaveImageArchive(const std::vector<std::string> &list, const std::string &file,
                        uint64_t *bytes, std::string *sha256) override {
    return withBackend([&](engine::EngineInterface &b) {
      images::SavedArchive saved;
      // The outputs are filled from `saved` only after success, so a failed save leaves the
      // caller's size and checksum untouched.
      if (!images::SaveArchive(b, list, file, build::GetInfo().Version, &saved)) {
        return false;
      }
      *bytes = saved.bytes;
      *sha256 = saved.sha256;
      return true;
    });
  }

  bool DumpComposeFile() override {
    return withCompose([](compose::GlobalCompose &g) { return g.DumpComposeFile(); });
  }

  bool DumpEnvFile() override {
    return withCompose([](compose::GlobalCompose &g) { return g.DumpEnvFile(); });
  }

  bool DumpBrowsersFile() override {
    return withCompose([](compose::GlobalCompose &g) { return g.DumpBrowsersFile(); });
  }

  bool InstallSyslog() override { return syslog::Install(cfg_); }

  bool UninstallSyslog() override { return syslog::Uninstall(); }

  void DeleteSynthetics() override { config::DeleteSynthetics(cfg_); }

  bool Save(bool installed) override { return config::Save(cfg_, installed); }

  // Whatever this run had put into Values is gone afterwards, so steps that still need it have to
  // come first.
  void KeepSavedValues() override { cfg_.Values = cfg_.InstallationValues; }

  bool DeleteSavedState() override { return config::Delete(cfg_); }

  // Comes before DumpNginxConfigInto and DumpFilesInto, which refuse to write without it. It does
  // less than PrepareLocalState: the saved agents' configuration is loaded and the Kerberos
  // configuration is copied into the render directory, but none of the installation's directories
  // is prepared.
  bool PrepareRenderState(const std::string &dir) override {
    // Held open for the render's writes: they go relative to it, so nothing put below it
    // afterwards sends one elsewhere.
    renderDir_ = host::OpenRenderDirectory(dir);
    if (!renderDir_.Valid() || !config::LoadSavedAgentsConfig(cfg_)) {
      return false;
    }
    return config::CopyKerberosConfigInto(cfg_, renderDir_);
  }

  // The render's counterpart of LoadIdentity: it does not call Load, and takes the identity as it
  // is. A station without synthetics passes even when there is no certificate.
  bool LoadExistingIdentity() override {
    identity::Identity *id = identity::Get();
    if (id == nullptr) {
      return false;
    }
    if (cfg_.type.synthetics && !id->hasCertificates) {
      // Requesting one spends the one-time token and writes the key: an install's business.
      log::Get().Error("cannot render a synthetics station without its identity certificate");
      return false;
    }
    return true;
  }

  bool DumpNginxConfigInto(const std::string &dir) override {
    if (!renderDirectoryOpen(dir)) {
      return false;
    }
    // The files are written relative to the open directory, so the leading `dir` is taken off
    // again: /tmp/r/opt/nginx below /tmp/r becomes opt/nginx. The calculation works on the text
    // alone and follows no links.
    std::string root = config::RenderedPath(cfg_, dir, cfg_.application.publicNginxPath);
    return publicweb::DumpNginxConfigInto(
        renderDir_, std::filesystem::path(root).lexically_relative(dir).string());
  }

  bool DumpFilesInto(const std::string &dir) override {
    return renderDirectoryOpen(dir) &&
           withCompose([&](compose::GlobalCompose &g) { return g.DumpFilesInto(renderDir_); });
  }

  // Lists how the host differs from the station rendered below `dir`, so the rendered files have
  // to be there already. Entries are appended in the order of the comparisons, from the saved
  // installation to the running containers. A comparison that reports failure ends the whole plan
  // with nullopt, so that a partial list is not taken for a complete one; an empty plan means that
  // no difference was found.
  std::optional<ChangePlan> PlanChanges(const std::string &dir,
                                        const std::vector<std::string> &images) override {
    engine::Engine *facade = engine::Get();
    if (facade == nullptr) {
      log::Get().Error("container engine is not available");
      return std::nullopt;
    }
    // Collected once and captured by value, so the masker can be handed to the comparisons without
    // depending on this local. File contents and engine settings may hold credentials, and the
    // plan is made to be shown.
    const auto secrets = bundle::KnownSecretForms(cfg_);
    const TextMasker mask = [secrets](std::string_view text) {
      return bundle::MaskText(text, secrets);
    };
    ChangePlan plan;
    if (auto saved = CompareInstallation(cfg_, build::GetInfo().Version)) {
      plan.push_back(*saved);
    }
    if (!CompareRenderedFiles(cfg_, dir, mask, plan)) {
      return std::nullopt;
    }
    auto rules = syslog::PlannedRuleFiles(cfg_);
    if (!rules) {
      return std::nullopt;
    }
    for (const auto &file : *rules) {
      // A result means that the file would change; its kind is replaced so that the plan lists it
      // among the log rules.
      if (auto change = CompareFile(file.path, file.content, mask)) {
        change->kind = "log rules";
        plan.push_back(*change);
      }
    }
    // There are three answers: nullopt means it could not be told and ends the plan, true adds one
    // entry for the daemon, and false adds none.
    auto engineChange = facade->EngineConfigurationWouldChange();
    if (!engineChange) {
      return std::nullopt;
    }
    if (*engineChange) {
      plan.push_back({"engine",
                      "rewrite",
                      cfg_.type.engine + " daemon configuration",
                      mask(EngineChangeDetail(facade->EngineSettingChanges())),
                      {},
                      {},
                      ""});
    }
    for (const auto &[action, path] : facade->PlanSystemdService()) {
      plan.push_back({"boot unit", action, path, "", {}, {}, ""});
    }
    auto pulls = facade->PlanImages(images);
    if (!pulls) {
      return std::nullopt;
    }
    for (const auto &pull : *pulls) {
      plan.push_back({"image", "pull", pull.image, pull.reason, {}, {}, ""});
    }
    const engine::StationReport report = facade->DescribeStation();
    if (!report.ok) {
      // The general message is logged only while the run still counts as successful, so that it
      // does not follow a more exact error, yet a silent failure still gets a reason.
      if (log::Get().IsSuccess()) {
        log::Get().Error("cannot read the station's containers");
      }
      return std::nullopt;
    }
    std::string compose;
    std::string why;
    // Counted from the compose file rendered below `dir`, not from the installed one that
    // WaitForStation reads. An unreadable file or one without a count leaves 0.
    int64_t expected = 0;
    if (host::ReadFileText(host::JoinPath(dir, cfg_.application.composeFileName), &compose, &why)) {
      expected = ExpectedContainers(compose).value_or(0);
    }
    if (auto station = CompareStation(report, expected)) {
      plan.push_back(*station);
    }
    return plan;
  }

private:
  // Names each failing container with its last log lines, masked: after a rollback the
  // container is gone, and the detailed log (also in a support bundle) is where they stay.
  void logFaults(engine::Engine &e, const std::vector<engine::ContainerFault> &faults,
                 StationWait &wait) {
    constexpr int kTailLines = 20;
    auto &logger = log::Get();
    const auto secrets = bundle::KnownSecretForms(cfg_);
    for (const auto &fault : faults) {
      // The caller gets name and fault as one text: a container "web" with the fault "exited"
      // gives "web exited".
      wait.faults.push_back(fault.name + " " + fault.what);
      logger.Info("container %s %s", fault.name, fault.what);
      // A fault named "the station" belongs to no single container, so there is no log to ask for;
      // without a backend there is nobody to ask. The fault itself has been recorded above either
      // way.
      if (e.Backend() == nullptr || fault.name == "the station") {
        continue;
      }
      std::string why;
      // Each container gets a fresh limit of 30 seconds, so a slow one does not use up the time of
      // the next; three faults may thus take about 90 seconds. A log that cannot be read is noted
      // and the loop goes on.
      auto tail = e.Backend()->ContainerLogTail(
          engine::Context::WithTimeout(std::chrono::seconds(30)), fault.name, kTailLines, &why);
      if (!tail) {
        logger.Info("no log lines of %s: %s", fault.name, why);
        continue;
      }
      logger.Info("last log lines of %s:\n%s", fault.name, bundle::MaskText(*tail, secrets));
    }
  }

  // The flows only reach these steps after obtaining the assembly, so a missing one is a
  // failure of the step, never a crash.
  template <typename Op> static bool withCompose(Op op) {
    // The assembly is looked up anew at each call, and a missing one gives false without a
    // message, whereas withEngine logs an error.
    compose::GlobalCompose *global = compose::Get();
    return global != nullptr && op(*global);
  }

  // The render's writes go only into the directory its preparation opened.
  bool renderDirectoryOpen(const std::string &dir) const {
    // Only `dir` is cleaned here, so Path() has to hold the cleaned form for the two to match.
    if (!renderDir_.Valid() || renderDir_.Path() != host::CleanPath(dir)) {
      log::Get().Error("cannot write below %s: %s", dir, "the directory was not prepared");
      return false;
    }
    return true;
  }

  // Runs `op` on the facade and passes its result on; without a facade the step logs an error and
  // fails, and `op` is not called.
  template <typename Op> static bool withEngine(Op op) {
    engine::Engine *facade = engine::Get();
    if (facade == nullptr) {
      log::Get().Error("container engine is not available");
      return false;
    }
    return op(*facade);
  }

  // For steps that need the engine's own interface rather than the facade. Building on withEngine
  // keeps two failures apart, no facade and a facade without a backend. It is not static because
  // the second message names the configured engine.
  template <typename Op> bool withBackend(Op op) {
    return withEngine([&](engine::Engine &e) {
      if (e.Backend() == nullptr) {
        log::Get().Error("the %s engine is not available", cfg_.type.engine);
        return false;
      }
      return op(*e.Backend());
    });
  }

  config::Configuration &cfg_;
  // Empty until RememberPreviousStation succeeds; the restore steps for images, files and saved
  // state depend on it.
  std::optional<PreviousStation> previous_;
  // Goes together with checkedArchive_: CheckImageArchive sets both, and a load needs both.
  std::unique_ptr<images::ArchiveFile> archive_;
  std::optional<images::VerifiedArchive> checkedArchive_;
  // Opened by PrepareRenderState and kept open for the render steps that follow.
  host::OpenDirectory renderDir_;
};

} // namespace

// The steps keep a reference to the configuration, not a copy: it has to outlive them, and a
// change made between two steps is seen by the later one.
std::unique_ptr<StationSteps> MakeStationSteps(config::Configuration &cfg) {
  return std::make_unique<ProcessStationSteps>(cfg);
}

} // namespace kiv::cmd
