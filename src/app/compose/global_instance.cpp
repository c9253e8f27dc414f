#include "app/compose/global_compose.h"
#include "app/compose/value_json.h"
#include "app/config/config.h"
#include "app/config/config_map.h"

namespace kiv::compose {

GlobalCompose *Get() {
  static std::unique_ptr<GlobalCompose> instance;
  if (!instance) {
    kiv::config::Configuration *cfg = kiv::config::Get();
    // Templates see a fresh tree of the configuration at every rendering.
    auto source = std::make_shared<JsonConfigSource>(
        [cfg]() -> std::optional<nlohmann::json> {
          if (cfg == nullptr) {
            return std::nullopt;
          }
          return kiv::config::GetConfigMap(*cfg);
        });
    instance = GlobalCompose::Global(cfg, source);
  }
  return instance.get();
}

} // namespace kiv::compose
