/*
 * Works out what an install would change without writing anything: images to pull, daemon settings
 * to adjust, and the files behind the boot unit. `EngineConfigurationWouldChange` applies this
 * run's settings in memory, and `EngineSettingChanges` compares the outcome with the values
 * recorded at loading, so the order of these two calls matters. An empty optional means the
 * question could not be answered, which is not the same as an empty list.
 */
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "app/engine/daemon/file_util.h"
#include "app/engine/engine.h"
#include "app/engine/systemd_unit.h"
#include "app/log/logger.h"

namespace kiv::engine {

std::optional<std::vector<ImageChange>>
Engine::PlanImages(const std::vector<std::string> &imageNames) {
  if (!hasBackend("read the images")) {
    return std::nullopt;
  }
  auto &log = log::Get();
  auto ctx = Context::Background();
  std::vector<ImageChange> changes;
  for (const auto &image : imageNames) {
    std::string why;
    auto local = engine_->LocalImageDigests(ctx, image, &why);
    if (!local) {
      log.Error("cannot read the local image %s: %s", image, why);
      return std::nullopt;
    }
    const bool foreign = !image.starts_with(cfg_.kiv.registry);
    if (local->empty()) {
      // An image without a digest is there all the same: only an absent one has no page.
      if (!LocalImageExists(image)) {
        changes.push_back(
            {image, foreign ? "foreign image not present (an install would fail)" : "not present"});
        continue;
      }
    }
    if (foreign) {
      continue; // never pulled, so the registry's view does not matter
    }
    auto remote = engine_->RegistryDigest(ctx, image, &why);
    if (!remote) {
      // A plan that cannot compare digests may miss a new image: the operator should know.
      log.Warn("registry digest of %s not known, comparing by reference only: %s", image, why);
      continue;
    }
    // Local digests read "name@sha256:...", so only the end is compared and the repository name
    // plays no part: for a remote "sha256:ab", "repo/app@sha256:ab" ends with "@sha256:ab" and
    // matches. One match is enough. A present image with no digests matches nothing and is listed
    // as a change.
    const std::string suffix = "@" + *remote;
    bool same = false;
    for (const auto &digest : *local) {
      same = same || digest.ends_with(suffix);
    }
    if (!same) {
      changes.push_back({image, "the registry has " + *remote});
    }
  }
  return changes;
}

std::optional<bool> Engine::EngineConfigurationWouldChange() {
  if (!hasBackend("read the engine configuration")) {
    return std::nullopt;
  }
  // The same adjustments as ReconfigureEngine, without writing them back.
  if (!loadWithRunSettings()) {
    return std::nullopt;
  }
  return engineConfig_->IsChanged();
}

std::vector<SettingChange> Engine::EngineSettingChanges() const {
  std::vector<SettingChange> changes;
  if (engineConfig_ == nullptr) {
    return changes;
  }
  for (const auto &[name, now] : engineConfig_->Settings()) {
    // Stays empty, meaning not set, when the name was not among the loaded settings.
    std::string was;
    for (const auto &[loadedName, value] : loadedSettings_) {
      was = loadedName == name ? value : was;
    }
    if (was != now) {
      changes.push_back({name, was, now});
    }
  }
  return changes;
}

std::vector<std::pair<std::string, std::string>> Engine::PlanSystemdService() {
  std::vector<std::pair<std::string, std::string>> changes;
  if (!SystemdTemplateFor(cfg_.type.engine)) {
    return changes;
  }
  char resolved[PATH_MAX];
  const std::string copy = selfCopyPath();
  if (::realpath(host_.selfExecutable.c_str(), resolved) != nullptr && copy != resolved) {
    std::string running;
    std::string present;
    std::string reason;
    // A copy that is missing or unreadable counts as different, so "refresh" also covers the first
    // creation. `createSelfCopy` writes even when the bytes are equal; the plan lists the copy
    // only when they differ.
    if (!ReadWholeFile(resolved, &running, &reason) || !ReadWholeFile(copy, &present, &reason) ||
        running != present) {
      changes.emplace_back("refresh", copy);
    }
  }
  struct stat st;
  // A unit that starts another program is listed as "rewrite". One that cannot be read is not
  // listed, because `InstallSystemdService` leaves it alone too.
  if (::stat(unitPath().c_str(), &st) != 0 && errno == ENOENT) {
    changes.emplace_back("create", unitPath());
  } else if (auto program = unitProgram(); program && *program != selfCopyPath()) {
    changes.emplace_back("rewrite", unitPath());
  }
  return changes;
}

} // namespace kiv::engine
