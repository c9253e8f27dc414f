/*
 * Builds the query that lists running containers by label. The engine is chosen at each call, not
 * when the query is made, and a given engine must outlive the query. An empty list means no match;
 * nothing means failure.
 */
#include "app/compose/global_compose.h"
#include "app/engine/engine.h"
#include "app/log/logger.h"

namespace kiv::compose {

RunningContainersQuery EngineRunningContainers(kiv::engine::Engine *given) {
  return [given](const std::string &labelFilter) -> std::optional<std::vector<std::string>> {
    kiv::engine::Engine *engine = given != nullptr ? given : kiv::engine::Get();
    if (engine == nullptr || engine->Backend() == nullptr) {
      kiv::log::Get().Error("cannot get list of containers: %s", "no container engine");
      return std::nullopt;
    }
    kiv::engine::NameList list = engine->GetRunningContainersByTag(labelFilter);
    if (!list.ok) {
      return std::nullopt;
    }
    return std::move(list.names);
  };
}

} // namespace kiv::compose
