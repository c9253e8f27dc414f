#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <system_error>

#include "app/build/version.h"
#include "app/config/config.h"
#include "app/config/secrets.h"
#include "app/images/image_archive.h"
#include "app/log/logger.h"
#include "app/text/text_util.h"
#include "cmd/change_plan.h"
#include "cmd/flags.h"
#include "cmd/flows.h"
#include "cmd/last_run.h"
#include "cmd/private_directory.h"
#include "cmd/root.h"
#include "cmd/run_progress.h"
#include "cmd/station_steps.h"

namespace kiv::cmd {

void AddInstallCommand(CommandTree &tree) {
  CLI::App *cmd =
      tree.AddCommand("install", "install a new station",
                      "Run sanity checks, download images, create and run containers, "
                      "report status back to the KIV",
                      AfterPostParse(tree, [&cfg = tree.Config(), flow = tree.GetFlows().install] {
                        cfg.RunCommand = "install";
                        flow();
                      }));
  auto &cfg = tree.Config();
  AddInstallFlags(*cmd, cfg);
  AddUpdateFlags(*cmd, cfg);
  AddTokenFlags(*cmd, cfg);
  AddStagingFlags(*cmd, cfg);
  AddValueFlags(*cmd, cfg);
  AddRenderFlags(*cmd, cfg);
  AddImagesFlags(*cmd, cfg);
  AddWaitFlags(*cmd, cfg);
  // Only development stations choose their environment; the flag stays usable but unlisted.
  HideFlag(*cmd, "--environment");
}

namespace {

// Which finishing steps a way out of the install runs.
struct Finishing {
  bool report = false;        // once the control plane has been told the installation started
  bool save = false;          // once the identity stage has been reached
  bool previous = false;      // a station ran before this run and can be put back
  bool touched = false;       // the run has stopped or replaced what ran
  bool up = false;            // the new station came up
  bool filesRestored = false; // the previous station's files are back
  bool restored = false;      // the previous station runs again
  bool refused = false;       // the station's configuration was refused as given
};

// Where the few host writes of the assembly go: onto the host for an install, below a
// directory when the station is only rendered.
struct Assembly {
  std::string renderDir; // empty for an install
  bool Rendering() const { return !renderDir.empty(); }
};

// The checks and the assembly that an install and a render share, up to the custom CA mounts;
// false at the first stage that fails, whose cause has been logged by the stage itself.
bool assembleStation(const config::Configuration &cfg, StationSteps &steps,
                     const PopstatsDefaults &popstats, const Assembly &assembly,
                     Finishing &finishing, RunProgress *progress = nullptr) {
  auto &logger = log::Get();
  // An interrupted install starts none of its next stages; a render is not interrupted.
  auto interrupted = [progress] { return progress != nullptr && progress->Interrupted(); };
  if (!steps.SanityCheck() || interrupted() || !steps.LoadComponents()) {
    return false;
  }
  if (cfg.type.isPublic) {
    logger.Info("injecting popstats configuration");
    if (!popstats.first.empty() && !popstats.second.empty()) {
      steps.SetComponentValue("popstats.url", popstats.first);
      steps.SetComponentValue("popstats.token", popstats.second);
    } else {
      logger.Warn("empty default popstats gateway url and token, use --set if the station should "
                  "be monitored");
    }
  }
  if (!steps.ApplyCommandLineValues()) {
    return false;
  }
  if (interrupted() || !(assembly.Rendering() ? steps.PrepareRenderState(assembly.renderDir)
                                              : steps.PrepareLocalState())) {
    return false;
  }
  if ((cfg.type.kiv && !steps.ReadStationInstallationData()) || interrupted()) {
    return false;
  }
  // From the identity on, whatever happens to an install is saved so that an update can pick it
  // up; a render saves nothing.
  finishing.save = !assembly.Rendering();
  if (!(assembly.Rendering() ? steps.LoadExistingIdentity() : steps.LoadIdentity())) {
    return false;
  }
  if (interrupted() || (cfg.type.synthetics && !steps.ReadSyntheticsInstallationData())) {
    return false;
  }
  steps.MergeAgentsScaling();
  steps.FilterServices();
  if (!steps.AddKerberos()) {
    return false;
  }
  if (cfg.type.isPublic && !steps.AddDns()) {
    return false;
  }
  if (cfg.type.isPublic && cfg.type.kiv &&
      !(assembly.Rendering() ? steps.DumpNginxConfigInto(assembly.renderDir)
                             : steps.DumpNginxConfig())) {
    return false;
  }
  if (!steps.CheckComponents()) {
    finishing.refused = true;
    return false;
  }
  return true;
}

// Takes the old station down through its compose file, else container by container; an
// interrupt skips the fallback.
bool stopOldContainers(StationSteps &steps, RunProgress &progress) {
  auto &logger = log::Get();
  logger.UiStarting("stopping old containers");
  if (!steps.StopStation() &&
      (progress.Interrupted() || !steps.ExplicitlyStopAndRemoveAllContainers())) {
    logger.UiFinishedError();
    return false;
  }
  logger.UiFinishedSuccess();
  return true;
}

bool reconfigureEngine(StationSteps &steps) {
  auto &logger = log::Get();
  logger.UiStarting("reconfiguring engine");
  return logger.UiFinished(steps.ReconfigureEngine());
}

// Checks the operator's image archive against its manifest. Returns the references it holds,
// nothing when it is refused (every fault logged).
std::optional<std::vector<std::string>> checkImageArchive(const config::Configuration &cfg,
                                                          StationSteps &steps) {
  auto &logger = log::Get();
  logger.UiStarting("checking the image archive %s", cfg.ImagesArchive);
  std::vector<std::string> held;
  if (!logger.UiFinished(steps.CheckImageArchive(cfg.ImagesArchive, &held))) {
    return std::nullopt;
  }
  return held;
}

// The pull stage: without an archive every image comes from the registry; with one, the images
// it holds are loaded from it and only the others are pulled, named on the console so that an
// operator sees which ones still needed the registry.
bool pullImages(const config::Configuration &cfg, StationSteps &steps,
                const std::vector<std::string> &needed,
                const std::optional<std::vector<std::string>> &archived) {
  auto &logger = log::Get();
  logger.UiHeader("Pulling images");
  if (!archived) {
    return steps.PullAllImages(needed);
  }
  logger.UiStarting("loading images from the archive");
  if (!logger.UiFinished(steps.LoadImageArchive(cfg.ImagesArchive))) {
    return false;
  }
  std::vector<std::string> held, missing;
  images::SplitByArchive(needed, *archived, &held, &missing);
  for (const auto &image : held) {
    logger.UiSuccess("%s loaded from the archive", image);
  }
  for (const auto &image : missing) {
    // A foreign image is never pulled; the pull stage checks that it is present.
    if (image.starts_with(cfg.kiv.registry)) {
      logger.UiWarn("%s is not in the image archive, pulling it", image);
    }
  }
  // Nothing left means no request to the registry at all, so no login is needed either.
  return missing.empty() || steps.PullAllImages(missing);
}

constexpr const char *kUntouched = "no container of the station was touched";
constexpr const char *kOldStationRuns = "the old station still runs";
constexpr const char *kStopped = "the station is stopped";

// Pulls while the old station runs, then stops it. Until the station is stopped, a way out
// leaves it as it is, and so the saved installation that describes it.
bool pullThenStop(const config::Configuration &cfg, StationSteps &steps,
                  const std::vector<std::string> &images,
                  const std::optional<std::vector<std::string>> &archived, RunProgress &progress,
                  Finishing &finishing) {
  const bool keptSave = finishing.save;
  finishing.save = false;
  const char *untouched = cfg.general.Installed ? kOldStationRuns : kUntouched;
  if (!progress.Enter("reconfiguring engine", untouched) || !reconfigureEngine(steps) ||
      !progress.Enter("pulling images", untouched)) {
    return false;
  }
  if (!pullImages(cfg, steps, images, archived)) {
    if (!progress.Interrupted()) {
      // The cause stays in the last line; the operator also learns that nothing is down.
      auto &logger = log::Get();
      logger.Conclude("%s; %s", logger.RememberedMessage(), untouched);
    }
    return false;
  }
  if (!progress.Enter("stopping old containers", "the station is partly stopped")) {
    return false;
  }
  finishing.save = keptSave;
  return stopOldContainers(steps, progress);
}

// Starts the new station, in place or from scratch, and watches it come up; the open line
// "starting containers" carries the wait and ends with the verdict.
bool startAndWatch(StationSteps &steps, RunProgress &progress, bool inPlace) {
  auto &logger = log::Get();
  logger.UiStarting("starting containers");
  const bool started =
      (inPlace ? steps.ApplyStation() : steps.StartStation()) && steps.RunUpdateContainerCaCerts();
  if (!started) {
    return logger.UiFinished(false);
  }
  if (!progress.Enter("waiting for the station", "the station is started but not yet checked")) {
    logger.UiFinishedError();
    return false;
  }
  StationWait wait;
  wait.progress = [&logger](const std::string &where) {
    logger.UiProgress("starting containers: %s", where);
  };
  const bool up = steps.WaitForStation(wait);
  logger.UiProgress("starting containers");
  logger.UiFinished(up);
  if (up) {
    logger.UiSuccess("station up: %s", wait.summary);
    return true;
  }
  if (progress.Interrupted()) {
    return false;
  }
  for (const auto &fault : wait.faults) {
    logger.UiError("%s", fault);
  }
  logger.Error("the station did not come up: %s", wait.faults.empty()
                                                      ? std::string("cannot watch its containers")
                                                      : wait.faults.front());
  return false;
}

// Puts the station that ran before the run back after the new one failed: the engine's
// configuration, the images, the files, then the old containers, watched as the new ones were.
// Once its files are back, so is its saved installation, in the save step.
void restorePreviousStation(StationSteps &steps, RunProgress &progress, Finishing &finishing) {
  auto &logger = log::Get();
  const std::string cause = logger.RememberedMessage();
  std::string why;
  logger.UiHeader("Restoring the previous station");
  auto step = [&](const char *line, const std::function<bool()> &op) {
    if (!progress.Enter(line, "the previous station is partly restored")) {
      return false;
    }
    logger.UiStarting("%s", line);
    if (!logger.UiFinished(op())) {
      why = std::string("cannot finish ") + line;
      return false;
    }
    return true;
  };
  // The failed containers go with the new files, which name them all.
  bool ok =
      step("stopping the failed station",
           [&] {
             return steps.StopStation() ||
                    (!progress.Interrupted() && steps.ExplicitlyStopAndRemoveAllContainers());
           }) &&
      step("restoring the engine configuration",
           [&] { return steps.RestoreEngineConfiguration(); }) &&
      step("restoring the previous images", [&] { return steps.RestorePreviousImages(); }) &&
      step("restoring the previous station files", [&] { return steps.RestorePreviousFiles(); });
  finishing.filesRestored = ok;
  if (ok &&
      progress.Enter("starting the previous station", "the previous station is partly started")) {
    logger.UiStarting("starting the previous station");
    StationWait wait;
    wait.progress = [&logger](const std::string &where) {
      logger.UiProgress("starting the previous station: %s", where);
    };
    ok = steps.StartStation() && steps.RunUpdateContainerCaCerts() && steps.WaitForStation(wait);
    if (!progress.Interrupted()) {
      logger.UiProgress("starting the previous station");
      logger.UiFinished(ok);
    }
    if (!ok) {
      why = wait.faults.empty() ? "it did not start" : "it did not come up: " + wait.faults.front();
    }
  }
  if (progress.Interrupted()) {
    return;
  }
  finishing.restored = ok;
  if (ok) {
    logger.Conclude("the update failed and the previous station runs again: %s", cause);
  } else {
    logger.Conclude("the update failed and the previous station could not be restored (%s): %s",
                    why, cause);
  }
}

// Everything up to the containers' start; returns at the first stage that fails, whose cause
// has been logged by the stage itself, or once the run has been interrupted.
void installStages(const config::Configuration &cfg, StationSteps &steps,
                   const PopstatsDefaults &popstats, Finishing &finishing, RunProgress &progress) {
  auto &logger = log::Get();
  // The archive's own soundness needs no station: checked first, a refusal leaves everything as
  // it was, the saved installation included.
  std::optional<std::vector<std::string>> archived;
  if (!cfg.ImagesArchive.empty() && !(archived = checkImageArchive(cfg, steps))) {
    return;
  }
  if (!assembleStation(cfg, steps, popstats, Assembly{}, finishing, &progress)) {
    return;
  }
  const std::vector<std::string> images = steps.GetAllImages();
  if (!steps.AddCustomCaDirectory()) {
    finishing.refused = true;
    return;
  }
  if (!steps.EngineAvailable() || !steps.CheckStationNetwork()) {
    return;
  }
  if (progress.Interrupted()) {
    return;
  }
  logger.UiHeader("Installing");
  if (cfg.type.kiv && !steps.StartStationInstallation()) {
    return;
  }
  // A pure synthetics station tells the station API nothing, but its end still goes to the
  // synthetics API.
  finishing.report = true;
  // Before anything of it changes: a pull may move the tags its containers run.
  finishing.previous = steps.RememberPreviousStation();

  // The old station keeps running while the images come, unless the engine must restart
  // first: it may reach the registry only with its new configuration (a first install, a new
  // proxy), and its restart takes the containers down anyway. Where the engine keeps the
  // station's unchanged containers running, the new files are brought up over the old station.
  bool inPlace = false;
  if (steps.EngineConfigurationChanges()) {
    finishing.touched = true;
    if (!progress.Enter("stopping old containers", "the station is partly stopped") ||
        !stopOldContainers(steps, progress) || !progress.Enter("reconfiguring engine", kStopped) ||
        !reconfigureEngine(steps) || !progress.Enter("pulling images", kStopped) ||
        !pullImages(cfg, steps, images, archived)) {
      return;
    }
  } else if (finishing.previous && steps.UpdatesInPlace()) {
    inPlace = true;
    const bool keptSave = finishing.save;
    finishing.save = false;
    if (!progress.Enter("reconfiguring engine", kOldStationRuns) || !reconfigureEngine(steps) ||
        !progress.Enter("pulling images", kOldStationRuns)) {
      return;
    }
    if (!pullImages(cfg, steps, images, archived)) {
      if (!progress.Interrupted()) {
        logger.Conclude("%s; %s", logger.RememberedMessage(), kOldStationRuns);
      }
      return;
    }
    finishing.save = keptSave;
  } else {
    finishing.touched = true;
    if (!pullThenStop(cfg, steps, images, archived, progress, finishing)) {
      // Until the stop, the old station runs as it did.
      finishing.touched = finishing.save;
      return;
    }
  }
  finishing.touched = true;
  const char *state = inPlace ? kOldStationRuns : kStopped;
  if (!progress.Enter("reconfiguring systemctl", state)) {
    return;
  }
  logger.UiStarting("reconfiguring systemctl");
  if (!logger.UiFinished(steps.InstallSystemdService())) {
    return;
  }
  if (!progress.Enter("generating compose files", state)) {
    return;
  }
  logger.UiStarting("generating compose files");
  bool written = steps.DumpComposeFile() && steps.DumpEnvFile() && steps.DumpBrowsersFile() &&
                 steps.InstallSyslog();
  if (!logger.UiFinished(written)) {
    return;
  }

  // A station whose containers do not come up is still finished and saved, as failed.
  if (!progress.Enter("starting containers", "the station is partly started")) {
    return;
  }
  finishing.up = startAndWatch(steps, progress, inPlace);
  if (!finishing.up && finishing.previous && !progress.Interrupted()) {
    return;
  }

  if (!progress.Enter("finalizing installation", "the station runs")) {
    return;
  }
  logger.UiHeader("finalizing installation");
  if (!cfg.type.synthetics) {
    steps.DeleteSynthetics();
  }
  if (cfg.Purge) {
    if (!finishing.up) {
      // The images of a station that did not come up may be what an operator brings back.
      logger.Info("obsolete images kept: the station did not come up");
      return;
    }
    logger.UiStarting("purging obsolete images");
    logger.UiFinished(steps.DeleteUnusedImages(cfg.kiv.registry, images));
  }
}

void reportStep(const config::Configuration &cfg, StationSteps &steps) {
  auto &logger = log::Get();
  const bool success = logger.IsSuccess();
  if (cfg.type.kiv) {
    if (steps.EndStationInstallation(success)) {
      logger.UiSuccess("installation status reported");
    } else {
      logger.UiWarn("installation status not reported");
    }
  }
  if (cfg.type.synthetics) {
    steps.EndSyntheticsInstallation(success);
  }
}

void saveStep(StationSteps &steps, const Finishing &finishing) {
  auto &logger = log::Get();
  if (finishing.filesRestored) {
    // The files on disk are the previous station's: so is its saved installation.
    steps.RestorePreviousSavedState();
    return;
  }
  if (!logger.IsSuccess()) {
    // What the identity stage brought is kept for the next update; values this run refused
    // are not, or that update would refuse them again.
    if (finishing.refused) {
      steps.KeepSavedValues();
    }
    steps.Save(false);
    if (steps.ComponentErrorDetected()) {
      logger.Debug("installation failed");
    }
    return;
  }
  logger.UiStarting("saving configuration");
  logger.UiFinished(steps.Save(true));
  logger.UiSuccess("installation finished");
}

} // namespace

void runInstallWith(const config::Configuration &cfg, StationSteps &steps,
                    const PopstatsDefaults &popstats) {
  Finishing finishing;
  RunProgress progress(steps, "install", "preparing the installation", kUntouched);
  installStages(cfg, steps, popstats, finishing, progress);
  auto &logger = log::Get();
  // An update that failed once it had touched the old station, and before its new station came
  // up, puts that station back; a new station that fails is left as it is for the operator.
  if (!logger.IsSuccess() && !finishing.up && finishing.previous && finishing.touched &&
      !progress.Interrupted()) {
    restorePreviousStation(steps, progress, finishing);
  }
  // Once anything is saved, an update picks the installation up.
  if (cfg.general.Installed || finishing.save) {
    progress.Rerun("update");
  }
  // Before the finishing steps, so that the control plane hears of a failed installation.
  progress.Conclude();
  if (finishing.report) {
    reportStep(cfg, steps);
  }
  if (finishing.save) {
    saveStep(steps, finishing);
    LastRun run;
    run.time = log::LogTimestamp();
    run.command = cfg.RunCommand.empty() ? "install" : cfg.RunCommand;
    run.success = logger.IsSuccess();
    run.rolledBack = finishing.restored;
    run.conclusion = config::RedactKnownSecrets(cfg, logger.RememberedMessage());
    steps.RecordLastRun(run);
  }
  progress.Conclude();
}

namespace {

// The install's checks and assembly with the files written below `dir` instead of the host;
// returns the image list an install would pull, nothing at the first stage that fails.
std::optional<std::vector<std::string>> renderStation(const config::Configuration &cfg,
                                                      StationSteps &steps,
                                                      const PopstatsDefaults &popstats,
                                                      const std::string &dir) {
  Finishing finishing;
  if (!assembleStation(cfg, steps, popstats, Assembly{dir}, finishing)) {
    return std::nullopt;
  }
  std::vector<std::string> images = steps.GetAllImages();
  if (!steps.AddCustomCaDirectory() || !steps.EngineAvailable() || !steps.CheckStationNetwork()) {
    return std::nullopt;
  }
  auto &logger = log::Get();
  logger.UiStarting("rendering station files");
  if (!logger.UiFinished(steps.DumpFilesInto(dir))) {
    return std::nullopt;
  }
  return images;
}

} // namespace

void runRenderWith(const config::Configuration &cfg, StationSteps &steps,
                   const PopstatsDefaults &popstats, const std::string &dir) {
  if (renderStation(cfg, steps, popstats, dir)) {
    log::Get().UiSuccess("station files written to %s", dir);
  }
}

void runImagesSaveWith(const config::Configuration &cfg, StationSteps &steps,
                       const PopstatsDefaults &popstats, const std::string &file,
                       const std::string &scratchDir) {
  constexpr const char *kNothingWritten = "no archive was written";
  RunProgress progress(steps, "images save " + file, "preparing the save", kNothingWritten);
  Finishing finishing;
  if (!assembleStation(cfg, steps, popstats, Assembly{scratchDir}, finishing, &progress)) {
    progress.Conclude();
    return;
  }
  const std::vector<std::string> list = steps.GetAllImages();
  if (!steps.EngineAvailable() || !progress.Enter("pulling images", kNothingWritten)) {
    progress.Conclude();
    return;
  }
  auto &logger = log::Get();
  logger.UiHeader("Pulling images");
  if (!steps.PullAllImages(list) || !progress.Enter("saving the images", kNothingWritten)) {
    progress.Conclude();
    return;
  }
  logger.UiStarting("saving the images to %s", file);
  uint64_t bytes = 0;
  std::string sha256;
  if (!logger.UiFinished(steps.SaveImageArchive(list, file, &bytes, &sha256))) {
    progress.Conclude();
    return;
  }
  std::set<std::string> distinct(list.begin(), list.end());
  logger.UiSuccess("image archive %s written: %d images, %s", file, distinct.size(),
                   images::HumanSize(bytes));
  // Carried apart from the archive, it tells the installing host that nobody rebuilt it.
  logger.UiSuccess("its SHA-256 (also in %s.sha256): %s", file, sha256);
}

CheckOutcome runCheckWith(const config::Configuration &cfg, StationSteps &steps,
                          const PopstatsDefaults &popstats, const std::string &dir,
                          std::ostream &out) {
  auto images = renderStation(cfg, steps, popstats, dir);
  if (!images) {
    return CheckOutcome::Error;
  }
  auto &logger = log::Get();
  logger.UiStarting("comparing with the host");
  auto plan = steps.PlanChanges(dir, *images);
  if (!logger.UiFinished(plan.has_value())) {
    return CheckOutcome::Error;
  }
  for (const auto &change : *plan) {
    logger.Info("would %s", PlanLine(change));
  }
  if (cfg.CheckJson) {
    // The masked file texts aside, nothing in the plan comes from a secret; this catches one
    // that did all the same, field by field.
    out << PlanJson(*plan, KnownSecretsMasker(cfg));
    out.flush();
    NoteDocumentWritten();
  } else if (!plan->empty()) {
    logger.UiHeader("Changes");
    PrintPlan(out, *plan);
  }
  if (plan->empty()) {
    logger.UiSuccess("nothing would change");
    return CheckOutcome::Unchanged;
  }
  logger.UiSuccess("%s would be made",
                   text::Counted(static_cast<int64_t>(plan->size()), "change", "changes"));
  return CheckOutcome::Changed;
}

void runInstall() {
  config::Configuration *cfg = config::Get();
  if (cfg == nullptr) {
    return;
  }
  if (!cfg->locationRefusal.empty()) {
    log::Get().Error("%s", cfg->locationRefusal);
    return;
  }
  if (cfg->CheckJson && !cfg->Check) {
    log::Get().Error("--json is only given together with --check");
    return;
  }
  if (cfg->Check && !cfg->RenderOnly.empty()) {
    log::Get().Error("--check and --render-only are not given together");
    return;
  }
  auto steps = MakeStationSteps(*cfg);
  if (cfg->Check) {
    // The rendered files hold the station's secrets.
    PrivateDirectory dir("kiv-installer-check", "the check");
    if (dir.Path().empty()) {
      return;
    }
    auto outcome =
        runCheckWith(*cfg, *steps, build::GetApmApiPopstatsConfig(), dir.Path(), std::cout);
    SetSuccessExitStatus(outcome == CheckOutcome::Changed ? 2 : 0);
    return;
  }
  if (!cfg->RenderOnly.empty()) {
    // The files name the directory they are written to nowhere, so a relative one is resolved
    // once, for the messages and the writes alike.
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(cfg->RenderOnly, ec);
    runRenderWith(*cfg, *steps, build::GetApmApiPopstatsConfig(),
                  ec ? cfg->RenderOnly : dir.lexically_normal().string());
    return;
  }
  runInstallWith(*cfg, *steps, build::GetApmApiPopstatsConfig());
}

} // namespace kiv::cmd
