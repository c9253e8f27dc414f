/*
 * Turns a configuration into the tree that templates read, taken from a JSON producer, a given
 * record or the process-wide record. The three sources convert anew on each Tree call and keep no
 * result, so a changed configuration shows in the next tree.
 */
#include "app/compose/config_source.h"

#include "app/compose/value_json.h"
#include "app/config/config.h"
#include "app/config/config_map.h"

namespace kiv::compose {

// A missing key, a `type` that is not a mapping, or a `public` that is not a boolean, such as the
// text "true", counts as not public.
bool IsPublicStation(const Value &tree) {
  const Mapping *top = tree.GetMap();
  const Value *type = top ? top->Find("type") : nullptr;
  const Mapping *typeMap = type ? type->GetMap() : nullptr;
  const Value *isPublic = typeMap ? typeMap->Find("public") : nullptr;
  return isPublic != nullptr && isPublic->IsBool() && isPublic->AsBool();
}

std::optional<Value> JsonConfigSource::Tree() const {
  if (!producer_) {
    return std::nullopt;
  }
  auto json = producer_();
  if (!json) {
    return std::nullopt;
  }
  return ConfigTreeFromJson(*json);
}

std::optional<Value> RecordConfigSource::Tree() const {
  if (record_ == nullptr) {
    return std::nullopt;
  }
  return ConfigTreeFromJson(config::GetConfigMap(*record_));
}

namespace {

class ProcessSource : public ConfigSource {
public:
  std::optional<Value> Tree() const override {
    config::Configuration *record = config::Get();
    if (record == nullptr) {
      return std::nullopt;
    }
    return ConfigTreeFromJson(config::GetConfigMap(*record));
  }
};

} // namespace

std::shared_ptr<const ConfigSource> ProcessConfigSource() {
  static const auto source = std::make_shared<const ProcessSource>();
  return source;
}

} // namespace kiv::compose
