#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/compose/components/checkers.h"
#include "app/compose/components/config_source.h"
#include "app/compose/template/files.h"
#include "app/compose/template/template.h"
#include "app/compose/values/value.h"
#include "app/log/logger.h"

namespace kiv::compose {

/// A named unit of the station with a values file, a compose template and an env template.
/// Values load lazily, may be changed through value paths ("redis.configuration.aof") until the
/// first rendering, and are frozen from then on.
class Component {
public:
  Component(std::string name, std::shared_ptr<const ConfigSource> config,
            std::shared_ptr<const CheckValueInterface> checker = nullptr);
  virtual ~Component();
  Component(const Component &) = delete;
  Component &operator=(const Component &) = delete;

  /// Returns the component's name, the first segment of its value paths.
  const std::string &GetName() const { return name_; }

  /// Returns the values tree, or nullptr once the component has recorded an error.
  const Mapping *GetValues();
  /// Returns the value at the path (possibly null, a list or a mapping), or nothing when absent.
  std::optional<Value> GetValue(const std::string &path);
  /// Returns whether the path exists in the values tree.
  bool IsConfigurableValue(const std::string &path);
  /// Returns the path of every leaf of the values tree, in no fixed order.
  std::vector<std::string> GetConfigurableValues();
  /// Stores the value text (digits become an integer) at a configurable path; false when refused.
  bool SetValue(const std::string &path, const std::string &value);
  /// Renders the env template; empty text on any error.
  std::string GetEnvSnippet();

  /// Logs the message at error level and marks the component as failed for good.
  template <typename... A> void reportError(std::string_view format, const A &...args) {
    kiv::log::Get().Error(format, args...);
    errorDetected_ = true;
  }
  /// Returns whether an error has been recorded.
  bool ErrorDetected() const { return errorDetected_; }

  /// Replaces where the template files are read from (the carried files by default).
  void UseTemplateFiles(std::shared_ptr<const TemplateFiles> files) { files_ = std::move(files); }

  /// Returns the embedded file name for a category ("values", "compose", "env"), preferring the
  /// ".public" variant on a public station and the ".tovo" variant otherwise.
  std::string getTemplateFileName(std::string_view category) const;
  /// The same, for the station the given tree describes.
  std::string templateFileName(std::string_view category, const Value *tree) const;
  /// Returns the data root of a rendering: the values tree with the configuration under `cfg`.
  Value getMergedValues();
  /// Parses the values file once; a failed parse is retried by the next call.
  void loadTemplateValues();

protected:
  /// Reads an embedded template file, named for the station the tree describes; reports the
  /// error and gives empty text when it is missing.
  std::string loadTemplateFile(std::string_view category, const Value *tree);
  /// Renders the category's template under the template name against the values and the
  /// configuration; the values are frozen from here on. After a missing file the result is not
  /// ok and the error is recorded.
  RenderResult render(std::string_view category, std::string_view templateName);
  /// Returns the configuration tree, or nullptr when it is unavailable.
  std::shared_ptr<const Value> configTree() const;
  /// Renders the compose template under the template name and reads the text as a YAML mapping
  /// (an empty document is an empty mapping); the values are frozen from here on. Nothing on
  /// failure, reported with `renderFailure` or `readFailure` (each given the name and the cause).
  std::optional<Mapping> renderComposeDocument(std::string_view templateName,
                                               std::string_view renderFailure,
                                               std::string_view readFailure);
  /// Freezes the values: called when a template of the component is rendered.
  void markValuesUsed() { componentValuesUsed_ = true; }
  /// Returns the configuration source.
  const ConfigSource &config() const { return *config_; }

private:
  std::string name_;
  std::shared_ptr<const ConfigSource> config_;
  std::shared_ptr<const CheckValueInterface> checker_;
  std::shared_ptr<const TemplateFiles> files_ = EmbeddedTemplateFiles();
  Mapping componentValues_;
  bool componentValuesLoaded_ = false;
  bool componentValuesUsed_ = false;
  bool errorDetected_ = false;
};

/// Appends the path of every leaf under the node (a whole list is one leaf) to the list.
void walkConfigurableValues(const std::string &prefix, const Value &node,
                            std::vector<std::string> &paths);

/// Returns the integer for a text of ASCII digits that fits 64 bits, else the text itself.
Value toIntIfPossible(const std::string &text);

/// Splits a value path at every ".".
std::vector<std::string> SplitPath(const std::string &path);

} // namespace kiv::compose
