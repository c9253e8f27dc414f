#pragma once

#include <string>
#include <string_view>

#include "app/compose/values/value.h"

namespace kiv::compose {

/// Reads one YAML document into a value tree; on failure returns false and sets the reason.
/// Quoted scalars stay text; plain scalars become null, flags, integers, floats or text.
bool ReadYaml(std::string_view text, Value &out, std::string &error);

/// Reads the same document through the general YAML parser. ReadYaml gives the same result
/// faster for plain documents (no anchors, tags, block scalars or escapes) and hands every
/// other document, and every error, to this one.
bool ReadYamlThroughParser(std::string_view text, Value &out, std::string &error);

/// Writes a value tree as a YAML document whose texts read back as texts; false with a reason on
/// failure.
bool WriteYaml(const Value &value, std::string &out, std::string &error);

/// Writes the same document through the general YAML emitter. WriteYaml gives the same bytes
/// faster for trees of printable ASCII and hands every other tree to this one.
bool WriteYamlThroughEmitter(const Value &value, std::string &out, std::string &error);

/// Returns what a plain (unquoted) scalar reads as.
Value ResolvePlainScalar(const std::string &text);

/// Returns the shortest text of a floating-point number that reads back as a float in YAML.
std::string YamlFloatText(double value);

} // namespace kiv::compose
