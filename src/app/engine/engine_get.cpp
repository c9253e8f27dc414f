/*
 * Gives the process its one engine facade, with the backend that the configured engine kind
 * selects. The slots own the loaded backends and the facade only borrows a pointer, while each
 * choice hands it a new daemon configuration handler to own. Once the facade has a backend, `Get`
 * returns it without looking at the configuration again; until then each call repeats the choice.
 */
#include "app/engine/engine_get.h"

#include "app/config/config.h"
#include "app/config/host_facts.h"
#include "app/engine/daemon/containers_conf.h"
#include "app/engine/daemon/docker_conf.h"
#include "app/engine/docker/backend.h"
#include "app/engine/podman/backend.h"
#include "app/log/logger.h"
#include "app/text/versions.h"

namespace kiv::engine {

bool ChooseBackend(Engine &facade, const config::Configuration &cfg, BackendSlots &slots) {
  const std::string &kind = cfg.type.engine;
  if (kind.empty()) {
    log::Get().Error("missing engine. Use -e to select engine");
    return false;
  }
  if (kind == "docker") {
    // A failed load leaves the slot null, so the next call tries again.
    if (!slots.docker && slots.loadDocker) {
      slots.docker = slots.loadDocker(cfg);
    }
    facade.SetBackend(slots.docker.get(), std::make_unique<DockerConf>());
    return true;
  }
  if (kind == "podman") {
    if (!slots.podman && slots.loadPodman) {
      slots.podman = slots.loadPodman(cfg);
    }
    facade.SetBackend(slots.podman.get(), std::make_unique<ContainersConf>());
    return true;
  }
  log::Get().Error("unsupported engine: %s", kind);
  return false;
}

Engine *Get() {
  static BackendSlots slots{
      [](const config::Configuration &cfg) { return LoadDocker(cfg, text::CompareVersions); },
      [](const config::Configuration &cfg) {
        // The same record as `cfg`: the CPU count is a host fact it caches.
        return LoadPodman(cfg, text::CompareVersions, config::GetNumCpu(*config::Get()));
      },
      nullptr, nullptr};
  static std::unique_ptr<Engine> facade;
  if (facade && facade->Backend()) {
    return facade.get();
  }
  config::Configuration *cfg = config::Get();
  if (!cfg) {
    return nullptr;
  }
  // Kept even when the choice below fails, so a later call reuses this object.
  if (!facade) {
    facade = std::make_unique<Engine>(*cfg, nullptr, nullptr);
  }
  return ChooseBackend(*facade, *cfg, slots) ? facade.get() : nullptr;
}

} // namespace kiv::engine
