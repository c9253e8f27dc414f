/*
 * Answers the compose assembly's container query from the engine, with nullopt when there is no
 * backend or the listing fails, so that an empty list means nothing matched. A given facade is
 * captured by pointer and must outlive the query.
 */
#include "cmd/running_containers.h"

#include "app/engine/engine.h"
#include "app/log/logger.h"

namespace kiv::cmd {

compose::RunningContainersQuery EngineRunningContainers(engine::Engine *given) {
  return [given](const std::string &labelFilter) -> std::optional<std::vector<std::string>> {
    engine::Engine *facade = given != nullptr ? given : engine::Get();
    if (facade == nullptr || facade->Backend() == nullptr) {
      log::Get().Error("cannot get list of containers: %s", "no container engine");
      return std::nullopt;
    }
    engine::NameList list = facade->GetRunningContainersByTag(labelFilter);
    if (!list.ok) {
      return std::nullopt;
    }
    return std::move(list.names);
  };
}

} // namespace kiv::cmd
