#pragma once

// The secrets a configuration carries, for masking them in what is logged or shown.

#include <string>
#include <vector>

#include "app/config/configuration.h"

namespace kiv::config {

/// Returns the secrets the `--set` values carry, saved or given: the values of credential paths
/// and the passwords of URL values.
std::vector<std::string> SetValueSecrets(const Configuration &cfg);

/// Returns the text with the record's tokens and passwords masked wherever they occur.
std::string RedactKnownSecrets(const Configuration &cfg, std::string text);

} // namespace kiv::config
