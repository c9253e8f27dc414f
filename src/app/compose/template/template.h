#pragma once

#include <string>
#include <string_view>

#include "app/compose/values/value.h"

namespace kiv::compose {

/// The outcome of rendering a template: the text, or the error that stopped it.
struct RenderResult {
  bool ok = false;
  std::string text;
  std::string error; // names the template, e.g. `template: compose:3:9: ...`
};

/// Parses a template body and executes it against the data root; a missing key is an error.
RenderResult ParseTemplate(std::string_view name, std::string_view body, const Value &root);

/// A data root made of a mapping and one more top-level entry that is only referred to, so that
/// a tree every component shares (the configuration) is not copied into each root. The entry
/// hides a key of the same name in the mapping.
struct TemplateData {
  const Mapping &values;
  std::string_view sharedKey;
  const Value &shared;
};

/// Parses a template body and executes it against the composed data root.
RenderResult ParseTemplate(std::string_view name, std::string_view body, const TemplateData &data);

/// Returns the data root as one mapping: the mapping with the shared entry set under its key.
Value MergedRoot(const TemplateData &data);

/// Returns the text a template action writes for the value.
std::string TemplateText(const Value &value);

} // namespace kiv::compose
