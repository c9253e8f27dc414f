/*
 * Runs the station's life cycle on top of one engine backend: starting, stopping, watching and
 * removing containers, pulling and deleting images, and changing the engine's own configuration.
 * Nearly every operation first passes hasBackend, then lists what exists and acts on each name,
 * carrying on after a single failure and reporting it in the combined result. Reconfiguring is a
 * small transaction: load, update, write, restart, and restore if the engine does not answer. The
 * cached load result and the reconfigured_ flag link those steps across calls. Sleeping and the
 * syslog check go through EngineHost, so they can be replaced.
 */
#include "app/engine/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "app/engine/rest/image_reference.h"
#include "app/log/logger.h"
#include "app/syslog/syslog.h"

namespace kiv::engine {
namespace {

std::string Join(const std::vector<std::string> &names) {
  std::string out;
  for (const auto &n : names) {
    out += out.empty() ? n : ", " + n;
  }
  return out;
}

// True only when the path surely does not exist. Any other stat error, such as a denied
// permission, gives false, so Stop still tries the compose tool then.
bool KnownMissing(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

} // namespace

EngineHost DefaultEngineHost() {
  EngineHost host;
  host.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  // The steady clock does not jump when the system time is set, which the elapsed time in
  // WaitUntilUp relies on.
  host.now = [] { return std::chrono::steady_clock::now(); };
  host.hasSyslog = [] { return syslog::HasSyslog(); };
  return host;
}

Engine::Engine(config::Configuration &cfg, EngineInterface *backend,
               std::unique_ptr<EngineConfigInterface> engineConfig, EngineHost host)
    : cfg_(cfg), engine_(backend), engineConfig_(std::move(engineConfig)), host_(std::move(host)) {}

// The backend is kept as a plain pointer and must stay alive while it is set here; the
// configuration object is taken over.
void Engine::SetBackend(EngineInterface *backend,
                        std::unique_ptr<EngineConfigInterface> engineConfig) {
  engine_ = backend;
  engineConfig_ = std::move(engineConfig);
  // The cached load result belongs to the old configuration object. Without this reset,
  // loadWithRunSettings would skip Load on the new one.
  engineConfigLoaded_.reset();
}

bool Engine::Check() {
  return engine_ != nullptr && engine_->Check();
}

bool Engine::hasBackend(const char *operation) const {
  if (engine_ != nullptr) {
    return true;
  }
  // Callers are meant to run Check first; a flow that does not (uninstall) must fail here rather
  // than reach a backend that failed to load.
  log::Get().Error("cannot %s: the %s engine is not available", operation, cfg_.type.engine);
  return false;
}

// Takes a running station down, brings it up and succeeds only once at least one container is seen
// running. One context covers the whole flow, so time spent on the down is no longer there for the
// up.
bool Engine::Start() {
  if (!hasBackend("start the station")) {
    return false;
  }
  auto &log = log::Get();
  // An interrupt of the run ends the compose tool the way the deadline does.
  auto ctx = Context::WithTimeoutOrInterrupt(kComposeDeadline);
  auto running = engine_->GetRunningContainers(ctx, "");
  if (!running.ok) {
    return false;
  }
  if (!running.names.empty() && !engine_->RunComposeDown(ctx)) {
    // The compose tools report a failed down as a warning only; here it fails the start.
    log.Error("cannot take the running station down before starting it");
    return false;
  }
  if (!engine_->RunComposeUp(ctx)) {
    return false;
  }
  running = engine_->GetRunningContainers(ctx, "");
  // Compose may return before a container shows as running. An empty list is asked for again up to
  // five times, three seconds apart, so about 15 seconds pass before the start is given up; a
  // failed listing or an ended context stops the loop at once.
  for (int i = 0; i < 5 && running.ok && running.names.empty() && !ctx.Done(); ++i) {
    host_.sleep(std::chrono::seconds(3));
    running = engine_->GetRunningContainers(ctx, "");
    log.Debug("running %d containers", running.names.size());
  }
  if (!running.ok) {
    return false;
  }
  log.Debug("running %d containers", running.names.size());
  if (running.names.empty()) {
    log.Error("no containers running");
    return false;
  }
  log.Info("running %d containers", running.names.size());
  return true;
}

bool Engine::Apply() {
  if (!hasBackend("start the station")) {
    return false;
  }
  return engine_->RunComposeApply(Context::WithTimeoutOrInterrupt(kComposeDeadline));
}

// Without a backend the answer is false, and nothing is logged because this is a question and not
// an operation.
bool Engine::AppliesInPlace() const {
  return engine_ != nullptr && engine_->RecreatesOnlyChangedServices();
}

// Polls the engine and lets the gate judge each report together with the time since the start. It
// returns true only on the Up verdict. `summary` is written only then and `faults` only on the
// Failed verdict, so after an interrupt both keep what the caller put in. The loop has no deadline
// of its own: the gate or an interrupt ends it.
bool Engine::WaitUntilUp(int64_t expected, const GateSettings &settings,
                         const std::function<void(const std::string &)> &progress,
                         std::vector<ContainerFault> *faults, std::string *summary) {
  if (!hasBackend("watch the station")) {
    return false;
  }
  auto &log = log::Get();
  StationGate gate(expected, settings);
  // A host without a clock falls back to the steady clock; host_.sleep has no such fallback and
  // must be set.
  auto now = [this] { return host_.now ? host_.now() : std::chrono::steady_clock::now(); };
  const auto started = now();
  auto ctx = Context::UntilInterrupted();
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started);
    // Each poll gets a fresh 30 seconds, so one hanging call cannot stall the loop for good.
    StationReport report = engine_->DescribeStation(Context::WithTimeout(std::chrono::seconds(30)));
    const StationGate::Verdict verdict = gate.Observe(report, elapsed);
    if (verdict == StationGate::Verdict::Up) {
      *summary = gate.Summary();
      log.Info("station up: %s", *summary);
      return true;
    }
    if (verdict == StationGate::Verdict::Failed) {
      *faults = gate.Faults();
      return false;
    }
    progress(gate.Progress());
    // Checked after the verdict, so a report that already settles the outcome counts even if an
    // interrupt arrived meanwhile.
    if (ctx.Done()) {
      // The run's own conclusion says what an interrupt left behind.
      log.Info("stopped waiting for the station: %s", ctx.Reason());
      return false;
    }
    host_.sleep(settings.poll);
  }
}

// Returns true only when the compose down succeeded and no container is left running. If the down
// fails but the list is empty, the result is still false; a missing compose file gives false as
// well.
bool Engine::Stop() {
  if (!hasBackend("stop the station")) {
    return false;
  }
  auto &log = log::Get();
  log.Debug("stopping containers using the compose file");
  std::string composeFile =
      cfg_.application.installationPath + "/" + cfg_.application.composeFileName;
  if (KnownMissing(composeFile)) {
    log.Info("no compose file exists, skipping the compose stop");
    return false;
  }
  auto ctx = Context::WithTimeoutOrInterrupt(kComposeDeadline);
  bool down = engine_->RunComposeDown(ctx);
  if (!down) {
    log.Warn("cannot cleanly stop containers using the compose file");
  }
  // Asked even after a failed down, so that the log can name what is still running.
  auto running = engine_->GetRunningContainers(ctx, "");
  if (!running.ok) {
    return false;
  }
  if (running.names.empty()) {
    return down;
  }
  log.Warn("after compose down %d containers are running: [%s]", running.names.size(),
           Join(running.names));
  return false;
}

// Each result is kept and combined at the end, so a failed step does not keep the later ones from
// running. The order matters: a polite stop, a kill for what is still running, a wait for the
// exits, then the removal. The network comes last because Docker refuses to remove one that still
// has containers attached.
bool Engine::ExplicitlyStopAndRemoveAllContainers() {
  if (!hasBackend("remove the station containers")) {
    return false;
  }
  auto ctx = Context::Background();
  bool stopped = StopAllContainers(ctx);
  bool killed = KillAllContainers(ctx);
  bool finished = WaitForAllContainersToFinish(ctx);
  bool removed = RemoveAllContainers(ctx);
  bool network = removeStationNetwork(ctx);
  return stopped && killed && finished && removed && network;
}

bool Engine::StopAllContainers(const Context &ctx) {
  if (!hasBackend("stop the station containers")) {
    return false;
  }
  log::Get().Debug("stopping all containers");
  auto running = engine_->GetRunningContainers(ctx, "");
  if (!running.ok) {
    return false;
  }
  bool all = true;
  for (const auto &name : running.names) {
    // The call stands left of `&&`; the other way round, the first failure would skip all
    // remaining containers. The kill, wait and delete loops below depend on the same order.
    all = engine_->StopContainer(ctx, name) && all;
  }
  return all;
}

bool Engine::KillAllContainers(const Context &ctx) {
  if (!hasBackend("kill the station containers")) {
    return false;
  }
  log::Get().Debug("killing all containers");
  auto running = engine_->GetRunningContainers(ctx, "");
  if (!running.ok) {
    return false;
  }
  bool all = true;
  for (const auto &name : running.names) {
    all = engine_->KillContainer(ctx, name) && all;
  }
  return all;
}

// Waits only for containers that are still listed as running at this moment; with none left it
// returns true at once.
bool Engine::WaitForAllContainersToFinish(const Context &ctx) {
  if (!hasBackend("wait for the station containers")) {
    return false;
  }
  log::Get().Debug("waiting for all containers to finish");
  auto running = engine_->GetRunningContainers(ctx, "");
  if (!running.ok) {
    return false;
  }
  bool all = true;
  for (const auto &name : running.names) {
    all = engine_->WaitForContainerToFinish(ctx, name) && all;
  }
  return all;
}

// RemoveContainer reports no result, so success is judged by listing again after each pass. A
// container that vanished by other means therefore counts as removed.
bool Engine::RemoveAllContainers(const Context &ctx) {
  if (!hasBackend("remove the station containers")) {
    return false;
  }
  log::Get().Debug("removing all containers");
  auto containers = engine_->GetContainers(ctx, "", true);
  if (!containers.ok) {
    return false;
  }
  if (containers.names.empty()) {
    return true;
  }
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto &name : containers.names) {
      engine_->RemoveContainer(ctx, name);
    }
    // The pause grows with the pass: 0, 1 and then 2 seconds, which gives slow removals about 3
    // seconds in total before the error.
    host_.sleep(std::chrono::seconds(pass));
    containers = engine_->GetContainers(ctx, "", true);
    if (!containers.ok) {
      return false;
    }
    if (containers.names.empty()) {
      return true;
    }
  }
  log::Get().Error("could not remove all containers: %s", Join(containers.names));
  return false;
}

// Restarting the engine is the last resort, as it can disturb other containers on the host. With
// two attempts before and two after it, the network removal is tried at most four times.
bool Engine::removeStationNetwork(const Context &ctx) {
  if (retryRemoveStationNetwork(ctx)) {
    return true;
  }
  log::Get().Warn("restarting the container engine to clear the stuck station network");
  if (!engine_->Restart(ctx)) {
    return false;
  }
  return retryRemoveStationNetwork(ctx);
}

bool Engine::retryRemoveStationNetwork(const Context &ctx) {
  constexpr int kAttempts = 2;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      host_.sleep(std::chrono::seconds(1));
    }
    if (engine_->RemoveNetwork(ctx, cfg_.application.networkName)) {
      return true;
    }
  }
  log::Get().Warn("cannot remove the station network %s after %d attempts",
                  cfg_.application.networkName, kAttempts);
  return false;
}

// Pulls images from the configured registry in parallel, one thread for each, and only checks that
// the others are present locally. One failure makes the result false but does not stop the other
// pulls.
bool Engine::PullAllImages(const std::vector<std::string> &imageNames) {
  if (!hasBackend("pull images")) {
    return false;
  }
  auto &log = log::Get();
  std::atomic<bool> result{true};
  std::atomic<int32_t> pullTotal{0};
  std::vector<std::thread> tasks;

  // The value before the subtraction comes back from fetch_sub, so 1 is taken off again: with 3
  // pulls open, the first to finish shows 2 left.
  auto finishOne = [&log, &pullTotal] {
    int32_t left = pullTotal.fetch_sub(1) - 1;
    if (left <= 0) {
      log.UiProgress("all images pulled           ");
    } else {
      log.UiProgress("%d images left to pull   ", left);
    }
  };
  // Takes the name by value so that each thread has its own copy, while the counters and the
  // result are shared by reference.
  auto pull = [this, &log, &result, &finishOne](std::string image) {
    log.Debug("pulling image %s", image);
    auto failure = engine_->PullImage(Context::UntilInterrupted(), image);
    if (failure) {
      log.Error("cannot download image %s: %s", image, *failure);
      result = false;
    } else {
      log.Debug("successfully pulled image %s", image);
    }
    finishOne();
  };

  for (const auto &image : imageNames) {
    if (image.starts_with(cfg_.kiv.registry)) {
      // Counted before the thread starts; otherwise a fast pull could subtract from a count that
      // does not yet include it.
      pullTotal.fetch_add(1);
      try {
        tasks.emplace_back(pull, image);
      } catch (const std::system_error &e) {
        // The thread could not be started, so its count is given back here; otherwise the number
        // of images left would never reach 0.
        log.Error("cannot download image %s: %s", image, e.what());
        result = false;
        finishOne();
      }
      continue;
    }
    log.Debug("not pulling foreign image %s", image);
    if (!LocalImageExists(image)) {
      log.Error("foreign image %s is not pulled", image);
      result = false;
    }
  }
  log.UiProgress(" %d images left to pull   ", pullTotal.load());
  // The threads refer to local variables of this function, so each must end before it returns.
  // Destroying a thread that was not joined would also terminate the program.
  for (auto &t : tasks) {
    t.join();
  }
  if (result) {
    log.UiFinishedSuccess();
  } else {
    log.UiFinishedError();
  }
  return result;
}

// Deletes images whose repository starts with `registry` and whose full name is not in
// `neededImages`. An empty `registry` is a prefix of every name and would limit nothing, so
// callers must pass a real one.
bool Engine::DeleteUnusedImages(const std::string &registry,
                                const std::vector<std::string> &neededImages) {
  if (!hasBackend("delete obsolete images")) {
    return false;
  }
  auto &log = log::Get();
  auto ctx = Context::Background();
  auto images = engine_->GetImages(ctx);
  if (!images.ok) {
    return false;
  }
  bool all = true;
  for (const auto &image : images.names) {
    // The repository is the name without its tag, so a registry with a port still matches.
    if (!ImageRepository(image).starts_with(registry)) {
      log.Debug("ignoring image %s - not related", image);
      continue;
    }
    // Compares the name with its tag, so an older tag of a needed image is still deleted.
    if (std::find(neededImages.begin(), neededImages.end(), image) != neededImages.end()) {
      log.Debug("ignoring image %s - it is needed", image);
      continue;
    }
    log.Info("deleting obsolete image %s", image);
    all = engine_->DeleteImage(ctx, image) && all;
  }
  return all;
}

// Needs the exact name as the engine lists it, tag included. A failed listing also gives false, so
// false does not prove that the image is absent.
bool Engine::LocalImageExists(const std::string &imageName) {
  if (!hasBackend("list local images")) {
    return false;
  }
  auto images = engine_->GetImages(Context::Background());
  return images.ok &&
         std::find(images.names.begin(), images.names.end(), imageName) != images.names.end();
}

bool Engine::DeleteAllVolumes() {
  if (!hasBackend("delete the station volumes")) {
    return false;
  }
  auto ctx = Context::Background();
  auto volumes = engine_->GetVolumes(ctx, "");
  if (!volumes.ok) {
    return false;
  }
  bool all = true;
  for (const auto &v : volumes.names) {
    all = engine_->DeleteVolume(ctx, v) && all;
  }
  return all;
}

NameList Engine::GetRunningContainersByTag(const std::string &extraTag) {
  if (!hasBackend("list the station containers")) {
    return NameList{};
  }
  return engine_->GetRunningContainers(Context::Background(), extraTag);
}

StationReport Engine::DescribeStation() {
  if (!hasBackend("describe the station")) {
    return StationReport{};
  }
  // A monitoring probe calls this: an engine that hangs must not hang the probe.
  return engine_->DescribeStation(Context::WithTimeout(std::chrono::seconds(30)));
}

// True when the engine itself gives IPv6 subnets or its configuration has an IPv6 address pool. If
// the engine's own answer is unknown, the result stays unknown and the configuration is not
// consulted.
std::optional<bool> Engine::GivesIpv6Subnets() {
  if (!hasBackend("check the engine's IPv6 subnets")) {
    return std::nullopt;
  }
  std::optional<bool> own =
      engine_->GivesIpv6Subnets(Context::WithTimeout(std::chrono::seconds(10)));
  if (!own) {
    return std::nullopt;
  }
  return *own || (engineConfig_ != nullptr && engineConfig_->HasIpv6AddressPool());
}

// Restarts the engine only when the settings of this run differ from the loaded ones, since a
// restart can interrupt running containers.
bool Engine::ReconfigureEngine() {
  if (!hasBackend("reconfigure the engine")) {
    return false;
  }
  if (!loadWithRunSettings()) {
    return false;
  }
  if (!engineConfig_->IsChanged()) {
    log::Get().Info("%s engine configuration needs no change", cfg_.type.engine);
    return true;
  }
  if (!engineConfig_->Dump()) {
    // The engine reads whatever is on disk at its next restart, so half a change goes too.
    engineConfig_->Restore();
    return false;
  }
  return restartWithNewConfiguration();
}

// Loads the configuration once and applies this run's settings on each call. A failed load is
// remembered too, so later calls return false without reading again until SetBackend clears the
// result. engineConfig_ must be set.
bool Engine::loadWithRunSettings() {
  if (!engineConfigLoaded_) {
    engineConfigLoaded_ = engineConfig_->Load();
    // Read before the updates below, so it reflects the settings as loaded.
    loadedSettings_ = engineConfig_->Settings();
  }
  if (!*engineConfigLoaded_) {
    return false;
  }
  engineConfig_->UpdateSelinuxLabeling();
  engineConfig_->UpdateEngineProxy(cfg_.network.proxy.url);
  if (host_.hasSyslog()) {
    engineConfig_->UseSyslog();
  }
  return true;
}

// Changes the configuration in memory only; nothing is written and no restart happens here. When
// the answer cannot be worked out, for lack of a backend or after a failed load, it is true, so a
// caller prepares for a restart.
bool Engine::ConfigurationWouldChange() {
  if (engine_ == nullptr) {
    return true;
  }
  // The reconfiguration later in the run reuses this read.
  return !loadWithRunSettings() || engineConfig_->IsChanged();
}

// Undoes a reconfiguration that succeeded earlier through this object; with none to undo it
// returns true and leaves the engine alone.
bool Engine::RestorePreviousConfiguration() {
  if (!reconfigured_) {
    return true;
  }
  auto &log = log::Get();
  if (!engineConfig_->Restore()) {
    log.Error("cannot put the previous %s engine configuration back", cfg_.type.engine);
    return false;
  }
  // Cleared as soon as the files are back, so a repeated call does not restore them again.
  reconfigured_ = false;
  auto ctx = Context::Background();
  if (!engine_->Restart(ctx) || !engineAnswers(ctx)) {
    log.Error("the %s engine does not answer with its previous configuration", cfg_.type.engine);
    return false;
  }
  return true;
}

// True means that the engine answers with the new configuration, and only then is reconfigured_
// set. After a fallback the result is false even if the engine runs again, because the requested
// change is not in effect.
bool Engine::restartWithNewConfiguration() {
  auto &log = log::Get();
  auto ctx = Context::Background();
  if (engine_->Restart(ctx) && engineAnswers(ctx)) {
    reconfigured_ = true;
    return true;
  }
  log.Error("the %s engine did not come back with its new configuration: putting the previous "
            "configuration back",
            cfg_.type.engine);
  if (!engineConfig_->Restore()) {
    log.Error("cannot put the previous %s engine configuration back", cfg_.type.engine);
    return false;
  }
  // A refused restart may have left the old process running, so its answer decides, not the
  // restart's.
  engine_->Restart(ctx);
  if (engineAnswers(ctx)) {
    log.Warn("the %s engine runs with its previous configuration", cfg_.type.engine);
  } else {
    log.Error("the %s engine does not answer with its previous configuration either",
              cfg_.type.engine);
  }
  return false;
}

// Tries ten times with nine pauses of one second, so an engine that refuses at once has about 9
// seconds to come up.
bool Engine::engineAnswers(const Context &ctx) {
  // A service manager may report the restart before the engine's socket accepts requests.
  constexpr int kAttempts = 10;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      host_.sleep(std::chrono::seconds(1));
    }
    // Only the ok flag counts: an engine without running containers returns an empty list and has
    // still answered.
    if (engine_->GetRunningContainers(ctx, "").ok) {
      return true;
    }
  }
  return false;
}

} // namespace kiv::engine
