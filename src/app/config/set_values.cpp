#include "app/config/set_values.h"

#include <algorithm>

namespace kiv::config {

std::pair<std::string, std::string> ValueFlagToPathValue(const std::string &element) {
  size_t eq = element.find('=');
  if (eq == std::string::npos || eq == 0) {
    return {};
  }
  return {element.substr(0, eq), element.substr(eq + 1)};
}

bool HasSetValue(const Configuration &cfg, const std::string &key) {
  const std::string needle = key + "=";
  return std::any_of(cfg.Values.begin(), cfg.Values.end(),
                     [&](const std::string &v) { return v.find(needle) != std::string::npos; });
}

} // namespace kiv::config
