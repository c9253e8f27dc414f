#include "app/build/embedded_files.h"

namespace kiv::build {

std::optional<std::string_view> FindEmbedded(std::string_view name) {
  const auto &files = EmbeddedFiles();
  auto it = files.find(name);
  if (it == files.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<std::string> ListEmbedded(std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto &[name, content] : EmbeddedFiles()) {
    if (name.starts_with(prefix)) {
      names.push_back(name);
    }
  }
  return names;
}

} // namespace kiv::build
