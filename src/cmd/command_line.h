#pragma once

#include <string>
#include <vector>

#include "app/config/configuration.h"

namespace kiv::cmd {

/// Returns the arguments joined by blanks with every credential masked: the values of the token
/// and password flags, credential `--set` values, a proxy URL's password, and any secret the
/// record already holds.
std::string RedactedCommandLine(const config::Configuration &cfg,
                                const std::vector<std::string> &args);

} // namespace kiv::cmd
