#pragma once

#include <string>
#include <utility>

#include "app/config/configuration.h"

namespace kiv::config {

/// Splits a `--set` element at its first "=" into path and value; two empty texts when the
/// element has no "=" or starts with one.
std::pair<std::string, std::string> ValueFlagToPathValue(const std::string &element);

/// Returns true when any `--set` element contains the key followed by "=".
bool HasSetValue(const Configuration &cfg, const std::string &key);

} // namespace kiv::config
