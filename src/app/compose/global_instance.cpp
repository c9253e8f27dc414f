/*
 * Builds the process-wide assembly on first use; a failed build is tried again at the next call.
 */
#include "app/compose/global_compose.h"
#include "app/config/config.h"

namespace kiv::compose {

GlobalCompose *Get() {
  static std::unique_ptr<GlobalCompose> instance;
  if (!instance) {
    instance = GlobalCompose::Global(kiv::config::Get(), ProcessConfigSource());
  }
  return instance.get();
}

} // namespace kiv::compose
