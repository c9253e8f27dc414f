#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::compose {

/// Where components find their template files by name ("templates/values_redis").
class TemplateFiles {
public:
  virtual ~TemplateFiles() = default;
  /// Returns the file's content, or nothing when there is no such file.
  virtual std::optional<std::string_view> Find(std::string_view name) const = 0;
};

/// Returns the template files carried in the program.
std::shared_ptr<const TemplateFiles> EmbeddedTemplateFiles();

/// Template files held in memory, for tests and tools.
class MapTemplateFiles : public TemplateFiles {
public:
  explicit MapTemplateFiles(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}
  std::optional<std::string_view> Find(std::string_view name) const override;

private:
  std::map<std::string, std::string, std::less<>> files_;
};

} // namespace kiv::compose
