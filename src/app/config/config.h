#pragma once

#include "app/config/configuration.h"

namespace kiv::config {

/// Returns the process-wide configuration, loading it on first use; nullptr while loading fails.
Configuration *Get();

/// Applies the staging endpoints when `type.staging` is set.
bool LoadStaging(Configuration &cfg);

/// Applies the selected headquarters' endpoints and CA bundle when `type.synthetics` is set.
bool LoadHq(Configuration &cfg);

/// Completes the record after the flags are parsed (staging, headquarters, station id, values,
/// proxy).
bool PostParse(Configuration &cfg);

} // namespace kiv::config
