#include "cmd/previous_station.h"

#include <algorithm>

#include "app/compose/values/yaml.h"
#include "app/config/persistence.h"
#include "app/host/atomic_file.h"
#include "app/host/file_io.h"
#include "app/host/paths.h"
#include "app/log/logger.h"

namespace kiv::cmd {

namespace {

// Station files are small; a larger one was not written by the installer.
constexpr size_t kMaxFileSize = 16 * 1024 * 1024;

enum class Need { Required, Optional };

// Reads one root-owned file of the installation; an optional one that is missing is skipped.
bool remember(const std::string &path, mode_t mode, Need need, std::vector<RememberedFile> &into) {
  host::OwnedRead read = host::ReadOwnedFile(path, {0}, kMaxFileSize);
  if (read.status == host::OwnedRead::Status::Missing && need == Need::Optional) {
    return true;
  }
  if (read.status != host::OwnedRead::Status::Ok || read.cut) {
    // The update can go on; it only cannot be undone.
    log::Get().Warn("cannot remember %s for a rollback: %s", path,
                    read.cut ? std::string("too large") : read.why);
    return false;
  }
  into.push_back({path, std::move(read.content), mode});
  return true;
}

// Podman gives a container's image without the digest's algorithm, the image's own page with it.
bool SameImage(std::string_view a, std::string_view b) {
  auto bare = [](std::string_view id) { return id.starts_with("sha256:") ? id.substr(7) : id; };
  return bare(a) == bare(b);
}

} // namespace

std::vector<std::string> ComposeImages(std::string_view composeFile) {
  std::vector<std::string> images;
  compose::Value doc;
  std::string error;
  if (!compose::ReadYaml(composeFile, doc, error) || !doc.IsMap()) {
    return images;
  }
  const compose::Value *services = doc.AsMap().Find("services");
  if (services == nullptr || !services->IsMap()) {
    return images;
  }
  for (const auto &[name, service] : services->AsMap()) {
    const compose::Value *image = service.IsMap() ? service.AsMap().Find("image") : nullptr;
    if (image != nullptr && image->IsText() &&
        std::find(images.begin(), images.end(), image->AsText()) == images.end()) {
      images.push_back(image->AsText());
    }
  }
  return images;
}

std::optional<PreviousStation> ReadPreviousStation(const config::Configuration &cfg,
                                                   engine::EngineInterface &engine) {
  const auto &app = cfg.application;
  const std::string compose = host::JoinPath(app.installationPath, app.composeFileName);
  if (!cfg.general.Installed || host::PathMissing(compose)) {
    return std::nullopt;
  }
  PreviousStation previous;
  const std::string browsers =
      host::JoinPath(app.installationPath, app.browsersPath, app.browsersFileName);
  if (!remember(compose, 0640, Need::Required, previous.stationFiles) ||
      !remember(host::JoinPath(app.installationPath, app.envFileName), 0640, Need::Optional,
                previous.stationFiles) ||
      !remember(browsers, 0644, Need::Optional, previous.stationFiles) ||
      !remember(config::SavedConfigPath(cfg), 0600, Need::Required, previous.savedState) ||
      !remember(config::AgentsConfigPath(cfg), 0644, Need::Optional, previous.savedState)) {
    return std::nullopt;
  }
  const auto ctx = engine::Context::WithTimeout(std::chrono::seconds(30));
  // A container keeps the image it was made from even when a pull has moved its tag since: what
  // runs is what comes back. The tag answers for references no container runs.
  const engine::StationReport running = engine.DescribeStation(ctx);
  for (const auto &c : running.containers) {
    if (!c.reference.empty() && !c.imageId.empty()) {
      previous.imageIds.emplace(c.reference, c.imageId);
    }
  }
  for (const auto &image : ComposeImages(previous.stationFiles.front().content)) {
    if (previous.imageIds.count(image) > 0) {
      continue;
    }
    std::string why;
    if (auto id = engine.ImageId(ctx, image, &why)) {
      previous.imageIds[image] = *id;
    } else {
      // A station whose image is gone cannot be brought back on it; the rest still can.
      log::Get().Info("image %s of the running station cannot be remembered: %s", image, why);
    }
  }
  return previous;
}

bool RestoreFiles(const std::vector<RememberedFile> &files) {
  for (const auto &file : files) {
    std::string why;
    if (!host::WriteFileAtomic(file.path, file.content, file.mode, host::ModePolicy::Exact, &why)) {
      log::Get().Error("cannot put %s back: %s", file.path, why);
      return false;
    }
    log::Get().Info("put %s back", file.path);
  }
  return true;
}

bool RestoreImages(engine::EngineInterface &engine, const PreviousStation &previous) {
  const auto ctx = engine::Context::WithTimeout(std::chrono::minutes(2));
  bool ok = true;
  for (const auto &[image, id] : previous.imageIds) {
    std::string why;
    auto now = engine.ImageId(ctx, image, &why);
    if (now && SameImage(*now, id)) {
      continue;
    }
    log::Get().Info("image %s names %s now, giving it back to %s", image, now.value_or("nothing"),
                    id);
    ok = engine.TagImage(ctx, id, image) && ok;
  }
  return ok;
}

} // namespace kiv::cmd
