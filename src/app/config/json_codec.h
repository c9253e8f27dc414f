#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "app/config/configuration.h"
#include "app/config/record_fields.h"

namespace kiv::config {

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

/// Returns the record's serialized members as a JSON object, in member order.
nlohmann::ordered_json EncodeJson(const Configuration &cfg);
/// Returns the saved installation record as a JSON object, in member order.
nlohmann::ordered_json EncodeJson(const Installation &installation);
/// Returns the agent counts as a JSON object, in member order.
nlohmann::ordered_json EncodeJson(const StationInstallationAgents &agents);

/// Reads JSON text into the record: names match without regard to case, unknown names are
/// ignored and members the text does not name keep their value. False with a reason on error.
bool DecodeJson(std::string_view text, Installation &installation, std::string *reason);
/// Reads JSON text into the agent counts like the installation record.
bool DecodeJson(std::string_view text, StationInstallationAgents &agents, std::string *reason);

} // namespace kiv::config
