#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/engine/engine_interface.h"
#include "app/engine/rest/request.h"

namespace kiv::engine {

/// Reads every container of `listing` (the engine's container listing, filtered to the station)
/// with its health and restart count from each container's own page; Docker and libpod answer
/// both requests with the same members. `ok` false (logged) when a request fails.
StationReport ReadStationContainers(EngineApi &api, const Context &ctx, const ApiRequest &listing,
                                    std::vector<std::pair<std::string, std::string>> versions);

} // namespace kiv::engine
