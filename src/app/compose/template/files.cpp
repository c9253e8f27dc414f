/*
 * Looks up template bodies by name behind one interface, either among the files embedded in the
 * program or in a map held in memory.
 */
#include "app/compose/template/files.h"

#include "app/build/embedded_files.h"

namespace kiv::compose {
namespace {

class EmbeddedFiles : public TemplateFiles {
public:
  std::optional<std::string_view> Find(std::string_view name) const override {
    return kiv::build::FindEmbedded(name);
  }
};

} // namespace

std::shared_ptr<const TemplateFiles> EmbeddedTemplateFiles() {
  static const auto files = std::make_shared<const EmbeddedFiles>();
  return files;
}

std::optional<std::string_view> MapTemplateFiles::Find(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) {
    return std::nullopt;
  }
  // The view points into the stored string, so it must not outlive this object.
  return std::string_view(it->second);
}

} // namespace kiv::compose
