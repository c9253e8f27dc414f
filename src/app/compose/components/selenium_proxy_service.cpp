#include "app/compose/components/agent_services.h"

#include "app/compose/template/template.h"

namespace kiv::compose {
namespace {

const Value *Child(const Value *node, const char *key) {
  const Mapping *map = node ? node->GetMap() : nullptr;
  return map ? map->Find(key) : nullptr;
}

} // namespace

SeleniumProxyService::SeleniumProxyService(std::shared_ptr<const ConfigSource> config)
    : Service("seleniumProxy", std::move(config)) {}

std::vector<std::string> SeleniumProxyService::GetImageNames() {
  auto recorder = GetValue("seleniumProxy.videoRecorder.image");
  std::vector<std::string> images = Service::GetImageNames();
  const Value *name = recorder ? Child(&*recorder, "name") : nullptr;
  const Value *tag = recorder ? Child(&*recorder, "tag") : nullptr;
  if (name == nullptr || tag == nullptr || GetValues() == nullptr) {
    return images;
  }
  // The recorder is started by the proxy itself, so it is always pulled from the station's
  // registry; its own registry value only reaches the proxy's environment.
  std::string registry;
  if (auto tree = config().Tree()) {
    if (const Value *r = Child(Child(&*tree, "kiv"), "registry"); r && r->IsText()) {
      registry = r->AsText();
    }
  }
  images.push_back(registry + "/" + TemplateText(*name) + ":" + TemplateText(*tag));
  return images;
}

} // namespace kiv::compose
