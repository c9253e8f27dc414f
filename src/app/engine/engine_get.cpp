#include "app/engine/engine_get.h"

#include "app/config/config.h"
#include "app/config/versions.h"
#include "app/engine/containers_conf.h"
#include "app/engine/docker.h"
#include "app/engine/docker_conf.h"
#include "app/log/logger.h"

namespace kiv::engine {

bool ChooseBackend(Engine &facade, const config::Configuration &cfg, BackendSlots &slots) {
  const std::string &kind = cfg.type.engine;
  if (kind.empty()) {
    log::Get().Error("missing engine. Use -e to select engine");
    return false;
  }
  if (kind == "docker") {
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
      [](const config::Configuration &cfg) { return LoadDocker(cfg, config::CompareVersions); },
      // The Podman backend plugs in here once it exists; until then Podman hosts get no backend.
      [](const config::Configuration &) -> std::unique_ptr<EngineInterface> {
        log::Get().Error("cannot connect to the podman socket: %s",
                         "podman support is not built in");
        return nullptr;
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
  if (!facade) {
    facade = std::make_unique<Engine>(*cfg, nullptr, nullptr);
  }
  return ChooseBackend(*facade, *cfg, slots) ? facade.get() : nullptr;
}

} // namespace kiv::engine
