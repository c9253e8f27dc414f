/*
 * Gives a component its configurable values and its rendered templates. The values are read from a
 * YAML template file on first use, may be changed by dotted path, and are then combined with the
 * configuration tree as "cfg" to render the compose and env templates. Rendering marks the values
 * as used, after which changes are refused, so changes must come first. The detected-error flag is
 * shared by these steps and stops later results.
 */
#include "app/compose/components/component.h"

#include <charconv>

#include "app/compose/template/template.h"
#include "app/compose/values/yaml.h"

namespace kiv::compose {

Component::Component(std::string name, std::shared_ptr<const ConfigSource> config,
                     std::shared_ptr<const CheckValueInterface> checker)
    : name_(std::move(name)), config_(std::move(config)), checker_(std::move(checker)) {}

Component::~Component() = default;

std::string Component::getTemplateFileName(std::string_view category) const {
  return templateFileName(category, configTree().get());
}

// Prefers a variant for the kind of station and falls back to the plain name. For "ccagent" and
// "env" on a public station, "templates/env_ccagent.public" is tried before
// "templates/env_ccagent"; without a tree the ".tovo" variant is tried. The returned plain name is
// not checked for existence here.
std::string Component::templateFileName(std::string_view category, const Value *tree) const {
  std::string base = "templates/" + std::string(category) + "_" + name_;
  bool isPublic = tree && IsPublicStation(*tree);
  std::string variant = base + (isPublic ? ".public" : ".tovo");
  if (files_->Find(variant)) {
    return variant;
  }
  return base;
}

std::shared_ptr<const Value> Component::configTree() const {
  return config_ ? config_->Tree() : nullptr;
}

// Returns empty text after reporting a missing file. An existing file may be empty too, so render
// tests errorDetected_ rather than the text.
std::string Component::loadTemplateFile(std::string_view category, const Value *tree) {
  std::string file = templateFileName(category, tree);
  auto content = files_->Find(file);
  if (!content) {
    reportError("failed reading %s %s template: %s", name_, category,
                "open " + file + ": file does not exist");
    return "";
  }
  kiv::log::Get().Debug("loaded %s %s template file", category, name_);
  return std::string(*content);
}

// Called at the start of the value and rendering methods. The loaded flag is set only after a
// usable document, so unreadable YAML is tried again by the next call and a success is not
// repeated.
void Component::loadTemplateValues() {
  if (componentValuesLoaded_) {
    return;
  }
  kiv::log::Get().Debug("loading template values for %s", name_);
  std::string text = loadTemplateFile("values", configTree().get());
  Value parsed;
  std::string error;
  if (!ReadYaml(text, parsed, error)) {
    reportError("failed loading %s service values: %s", name_, error);
    return;
  }
  if (!parsed.IsNull() && !parsed.IsMap()) {
    reportError("failed loading %s service values: %s", name_,
                "the document is a " + std::string(KindName(parsed.GetKind())) + ", not a mapping");
    return;
  }
  // An empty document is valid and means that the component has no configurable values.
  componentValues_ = parsed.IsMap() ? std::move(parsed.AsMap()) : Mapping();
  componentValuesLoaded_ = true;
}

// The pointer refers to the component's own mapping, so it shows later changes and must not
// outlive the component.
const Mapping *Component::GetValues() {
  loadTemplateValues();
  return errorDetected_ ? nullptr : &componentValues_;
}

// The result has at least one element, which lets callers use front() and back() unchecked: ""
// gives one empty segment, and "a..b" gives "a", "" and "b".
std::vector<std::string> SplitPath(const std::string &path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) {
      return parts;
    }
    start = dot + 1;
  }
}

namespace {

// Walks the segments of a path from the root; returns the mapping holding the last segment.
Mapping *ParentOf(Mapping &root, const std::vector<std::string> &parts) {
  Mapping *current = &root;
  // Stops before the last segment: for "redis.configuration.aof" it steps into "redis" and
  // "configuration" and returns the latter if it contains "aof". The component name is therefore
  // itself the top key of the values.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Value *next = current->Find(parts[i]);
    if (next == nullptr || !next->IsMap()) {
      return nullptr;
    }
    current = &next->AsMap();
  }
  return current->Contains(parts.back()) ? current : nullptr;
}

} // namespace

std::optional<Value> Component::GetValue(const std::string &path) {
  loadTemplateValues();
  auto parts = SplitPath(path);
  if (parts.front() != name_) {
    return std::nullopt;
  }
  Mapping *parent = ParentOf(componentValues_, parts);
  if (parent == nullptr) {
    return std::nullopt;
  }
  // Find cannot return null here because ParentOf has confirmed the key. The caller gets a copy,
  // so editing it does not change the component.
  return *parent->Find(parts.back());
}

// Also true for an inner mapping such as "redis.configuration", while GetConfigurableValues lists
// only the leaves below it.
bool Component::IsConfigurableValue(const std::string &path) {
  return GetValue(path).has_value();
}

void walkConfigurableValues(const std::string &prefix, const Value &node,
                            std::vector<std::string> &paths) {
  if (const Mapping *map = node.GetMap()) {
    for (const auto &[key, child] : *map) {
      // The prefix is empty only at the root, where adding a dot would give paths with an empty
      // first segment. A nested empty mapping adds no path.
      walkConfigurableValues(prefix.empty() ? key : prefix + "." + key, child, paths);
    }
    return;
  }
  paths.push_back(prefix);
}

std::vector<std::string> Component::GetConfigurableValues() {
  loadTemplateValues();
  std::vector<std::string> paths;
  walkConfigurableValues("", Value(componentValues_), paths);
  return paths;
}

// Converts plain digits only: "007" becomes 7, while "-5" and "9223372036854775808", which exceeds
// 64 signed bits, stay text.
Value toIntIfPossible(const std::string &text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return text;
  }
  int64_t number = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), number);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return text;
  }
  return number;
}

bool Component::SetValue(const std::string &path, const std::string &value) {
  loadTemplateValues();
  auto parts = SplitPath(path);
  // A path of another component is refused without a log entry, unlike the refusals below.
  if (parts.front() != name_) {
    return false;
  }
  // A change after rendering would leave the stored values different from the text already
  // produced.
  if (componentValuesUsed_) {
    kiv::log::Get().Error(
        "internal installer error: value %s cannot be changed any more - already consumed", path);
    return false;
  }
  Mapping *parent = ParentOf(componentValues_, parts);
  if (parent == nullptr) {
    kiv::log::Get().Error("value %s is not configurable", path);
    return false;
  }
  // The checker sees the raw text; the conversion to a number comes only after it has agreed.
  if (checker_ && !checker_->CheckValue(path, value)) {
    return false;
  }
  parent->Set(parts.back(), toIntIfPossible(value));
  return true;
}

namespace {

// A tree that is missing or not a mapping reaches the templates as an empty `cfg`.
const Value &ConfigOrEmpty(const Value *tree) {
  static const Value empty{Mapping()};
  // The result refers to the given tree or to the static empty value, so callers keep their shared
  // pointer to the tree while using it.
  return tree && tree->IsMap() ? *tree : empty;
}

} // namespace

// Unlike render, this does not mark the values as used, so they can still be changed afterwards.
Value Component::getMergedValues() {
  loadTemplateValues();
  auto tree = configTree();
  return MergedRoot(TemplateData{componentValues_, "cfg", ConfigOrEmpty(tree.get())});
}

RenderResult Component::render(std::string_view category, std::string_view templateName) {
  loadTemplateValues();
  // One tree serves the file name and the rendering; the stored values stay without `cfg`, so
  // that listing and changing values never see it.
  auto tree = configTree();
  std::string body = loadTemplateFile(category, tree.get());
  // An earlier error yields an empty result, so callers test errorDetected_ before they look at
  // ok. Returning before the marking also keeps a failed load from locking the values.
  if (errorDetected_) {
    return {};
  }
  markValuesUsed();
  return ParseTemplate(templateName, body,
                       TemplateData{componentValues_, "cfg", ConfigOrEmpty(tree.get())});
}

// The two failure texts are formats that receive the component name and the reason. An empty
// document gives an empty mapping, which differs from the nullopt of a failure.
std::optional<Mapping> Component::renderComposeDocument(std::string_view templateName,
                                                        std::string_view renderFailure,
                                                        std::string_view readFailure) {
  RenderResult r = render("compose", templateName);
  // This error has been reported already; testing it first avoids a second report from the ok
  // check.
  if (errorDetected_) {
    return std::nullopt;
  }
  if (!r.ok) {
    reportError(renderFailure, name_, r.error);
    return std::nullopt;
  }
  Value parsed;
  std::string error;
  if (!ReadYaml(r.text, parsed, error) || !(parsed.IsNull() || parsed.IsMap())) {
    // Two failures meet here: a YAML error brings its own reason, while a readable document of the
    // wrong kind, such as a list, leaves it empty and gets one now.
    if (error.empty()) {
      error = "the document is a " + std::string(KindName(parsed.GetKind())) + ", not a mapping";
    }
    reportError(readFailure, name_, error);
    return std::nullopt;
  }
  return parsed.IsMap() ? std::move(parsed.AsMap()) : Mapping();
}

// Empty text can mean a failure or an empty template; CombineEnv treats both alike and adds no
// block.
std::string Component::GetEnvSnippet() {
  RenderResult r = render("env", "env");
  if (errorDetected_) {
    return "";
  }
  if (!r.ok) {
    reportError("failed parsing %s service env template: %s", name_, r.error);
    return "";
  }
  return r.text;
}

} // namespace kiv::compose
