#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "app/config/configuration.h"

/// Defaults a test build links over the carried config.yaml (YAML of the same form); left
/// undefined, and so null, in an operator's build.
extern "C" const char *const kiv_build_defaults_yaml __attribute__((weak));

namespace kiv::config {

/// Looks up a carried file by name; nothing when it is not carried.
using EmbeddedLookup = std::function<std::optional<std::string_view>(std::string_view)>;

/// Runs every loading layer in order and returns whether all succeeded.
bool Load(Configuration &cfg);

/// Requires a non-empty host name.
bool loadSystem(Configuration &cfg);

/// Applies the carried defaults and resets the members no defaults file may decide.
bool loadDefault(Configuration &cfg);

/// Picks the engine when exactly one of docker and podman answers to "--version".
bool loadGuess(Configuration &cfg);

/// Applies the KIV_* environment variables that are present.
bool loadEnvironment(Configuration &cfg);

/// Applies the headquarters layer, reading carried files through `lookup`.
bool LoadHqFrom(Configuration &cfg, const EmbeddedLookup &lookup);

} // namespace kiv::config
