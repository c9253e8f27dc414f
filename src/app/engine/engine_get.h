#pragma once

#include <functional>
#include <memory>

#include "app/config/configuration.h"
#include "app/engine/engine.h"

namespace kiv::engine {

/// Loads one backend; nullptr when it cannot be loaded (the loader has logged why).
using BackendLoader =
    std::function<std::unique_ptr<EngineInterface>(const config::Configuration &)>;

/// The backends a facade may choose from, each loaded at most once successfully.
struct BackendSlots {
  BackendLoader loadDocker;
  BackendLoader loadPodman;
  std::unique_ptr<EngineInterface> docker;
  std::unique_ptr<EngineInterface> podman;
};

/// Gives the facade the backend and configuration handler of `type.engine`; false for a missing
/// or unknown engine. A backend that fails to load leaves the facade without one (true all the
/// same).
bool ChooseBackend(Engine &facade, const config::Configuration &cfg, BackendSlots &slots);

} // namespace kiv::engine
