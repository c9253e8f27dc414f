#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "app/bundle/support_bundle.h"
#include "app/config/configuration.h"
#include "app/engine/engine_interface.h"

namespace kiv::cmd {

/// The bundle's name when none is given: "kiv-support-YYYYMMDD-HHMMSS.tar.gz" in local time.
std::string DefaultBundleName(std::time_t now);

/// Writes the support bundle to `file` (the default name in the current directory when empty)
/// and prints where. Parts that cannot be read are noted in the bundle; the run fails only when
/// the bundle cannot be written.
void runSupportBundleWith(const config::Configuration &cfg, bundle::HostFiles &files,
                          engine::EngineInterface *engine, const std::string &noEngineWhy,
                          const std::string &file, std::time_t now);

} // namespace kiv::cmd
