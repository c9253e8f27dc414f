#pragma once

// Reading and writing JSON text, whatever it holds.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace kiv::text {

/// Writes JSON text; with `indent` two blanks per level. "<", ">", "&", U+2028 and U+2029
/// are escaped so the text is safe inside HTML, and no final line end is written.
std::string DumpJson(const nlohmann::ordered_json &value, bool indent);

/// Returns JSON text with <, >, & and the two Unicode line separators written as \u escapes.
std::string EscapeJsonMarkup(std::string_view json);

/// The deepest nesting of arrays and objects the JSON readers take. The files and bodies they
/// read nest a few levels; copying, comparing and writing parsed JSON recurse once per level, so
/// a hostile text nested many thousand levels deep would run them out of stack or memory.
inline constexpr int kMaxJsonDepth = 100;

/// Returns whether the text nests arrays and objects at most `maxDepth` deep, strings left
/// aside; the text need not be valid JSON.
bool JsonDepthWithin(std::string_view text, int maxDepth = kMaxJsonDepth);

/// The reason given for a text nested deeper than kMaxJsonDepth.
std::string JsonTooDeepReason();

} // namespace kiv::text
