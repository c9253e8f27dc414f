#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/compose/template/template.h"

namespace kiv::engine {

/// Name of the boot unit.
inline constexpr const char *kSystemdServiceName = "kiv-tovo.service";
/// File name of the installer's copy of itself in the installation directory.
inline constexpr const char *kInstallerCopyName = "kiv-installer";

/// Returns the carried unit template of an engine ("engine/systemd.<engine>"), if it needs one.
std::optional<std::string_view> SystemdTemplateFor(const std::string &engine);

/// Renders a unit template against {"cfg": configuration tree}; a missing key is an error.
compose::RenderResult RenderSystemdUnit(std::string_view templateText,
                                        const nlohmann::json &configTree);

} // namespace kiv::engine
