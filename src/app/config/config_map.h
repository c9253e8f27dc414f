#pragma once

#include <nlohmann/json.hpp>

#include "app/config/configuration.h"

namespace kiv::config {

/// Returns the record as a generic tree for the templates: every serialized member (numbers as
/// floating point) plus `osHostName` and `osNumCpu` (an integer) from the cached host facts.
nlohmann::json GetConfigMap(const Configuration &cfg);

} // namespace kiv::config
