#include "app/compose/config_source.h"

#include "app/compose/value_json.h"

namespace kiv::compose {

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

} // namespace kiv::compose
