#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/config/configuration.h"
#include "app/text/json.h"

namespace kiv::api {

using Json = nlohmann::ordered_json;

/// Returns the object's member by name, an exact match first, else one matched without regard
/// to case; nullptr when absent or when the value is not an object.
const Json *FindMember(const Json &object, std::string_view name);

/// Reads a text member when present (null leaves it); false with a reason on a wrong type.
bool ReadText(const Json &object, std::string_view name, std::string &out, std::string *why);
/// Reads a boolean member when present (null leaves it); false with a reason on a wrong type.
bool ReadBool(const Json &object, std::string_view name, bool &out, std::string *why);
/// Reads an integer member when present (null leaves it); false with a reason on a wrong type.
bool ReadInt(const Json &object, std::string_view name, int64_t &out, std::string *why);

/// Reads the agent counts present in the object into `agents`; false with a reason on a wrong type.
bool ReadAgents(const Json &object, config::StationInstallationAgents &agents, std::string *why);
/// Returns the eight agent counts as a JSON object in their fixed order.
Json AgentsJson(const config::StationInstallationAgents &agents);

/// Writes JSON compactly with "<", ">" and "&" escaped as \u003c, \u003e and \u0026.
inline std::string DumpJson(const Json &value) {
  return text::DumpJson(value, false);
}

/// Parses JSON text; false with the parser's reason.
bool ParseJson(std::string_view text, Json &out, std::string *why);

} // namespace kiv::api
