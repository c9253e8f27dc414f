/*
 * Turns an engine's embedded unit template into a rendered boot unit: one function finds the
 * template by engine name, the other renders it with the configuration reachable only under `cfg`.
 */
#include "app/engine/systemd_unit.h"

#include "app/build/embedded_files.h"
#include "app/compose/values/json.h"

namespace kiv::engine {

std::optional<std::string_view> SystemdTemplateFor(const std::string &engine) {
  return build::FindEmbedded("engine/systemd." + engine);
}

compose::RenderResult RenderSystemdUnit(std::string_view templateText,
                                        const nlohmann::json &configTree) {
  compose::Mapping root;
  root.Set("cfg", compose::ConfigTreeFromJson(configTree));
  return compose::ParseTemplate(kSystemdServiceName, templateText, compose::Value(std::move(root)));
}

} // namespace kiv::engine
