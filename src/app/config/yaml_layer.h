#pragma once

#include <string>
#include <string_view>

#include "app/config/configuration.h"

namespace kiv::config {

/// Applies a YAML document on top of the record: only named members change, nested records
/// merge member by member, lists are replaced, names match without regard to case and
/// unknown names are ignored. On failure nothing changes and `reason` says why.
bool ApplyYaml(Configuration &cfg, std::string_view text, std::string *reason);

} // namespace kiv::config
