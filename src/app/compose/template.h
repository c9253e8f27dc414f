#pragma once

#include <string>
#include <string_view>

#include "app/compose/value.h"

namespace kiv::compose {

/// The outcome of rendering a template: the text, or the error that stopped it.
struct RenderResult {
  bool ok = false;
  std::string text;
  std::string error; // names the template, e.g. `template: compose:3:9: ...`
};

/// Parses a template body and executes it against the data root; a missing key is an error.
RenderResult ParseTemplate(std::string_view name, std::string_view body, const Value &root);

/// Returns the text a template action writes for the value.
std::string TemplateText(const Value &value);

} // namespace kiv::compose
