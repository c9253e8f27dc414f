/*
 * Makes the one set of host checks the process shares, bound to the engine facade and the
 * configuration, and runs it for callers who need just a yes or no.
 */
#include "app/config/config.h"
#include "app/engine/engine.h"
#include "app/log/logger.h"
#include "app/sanity/sanity.h"

namespace kiv::sanity {

Sanity *Load() {
  static std::unique_ptr<Sanity> instance;
  if (!instance) {
    engine::Engine *facade = engine::Get();
    config::Configuration *cfg = config::Get();
    if (facade == nullptr || cfg == nullptr) {
      // Nothing is stored here, so a later call tries again.
      return nullptr;
    }
    instance = std::make_unique<Sanity>(
        *cfg, [facade] { return facade->Check(); }, DefaultSanityHost(*cfg));
  }
  return instance.get();
}

bool Check() {
  Sanity *s = Load();
  if (s == nullptr) {
    log::Get().Error("cannot load sanity engine");
    return false;
  }
  return s->Check();
}

} // namespace kiv::sanity
