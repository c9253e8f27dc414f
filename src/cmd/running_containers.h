#pragma once

#include "app/compose/global_compose.h"

namespace kiv::engine {
class Engine;
} // namespace kiv::engine

namespace kiv::cmd {

/// Returns the running-containers query of the compose assembly answered by an engine facade;
/// without one, by the process-wide facade as it is when asked, so that handing the query in
/// creates no engine.
compose::RunningContainersQuery EngineRunningContainers(engine::Engine *engine = nullptr);

} // namespace kiv::cmd
