#pragma once

#include <nlohmann/json.hpp>

#include "app/compose/values/value.h"

namespace kiv::compose {

/// How JSON numbers become values.
enum class JsonNumbers {
  Keep,     // integers stay integers, other numbers become floats
  AllFloat, // every number becomes a float, as a generic JSON reader gives them
};

/// Converts a JSON document to a value tree.
Value FromJson(const nlohmann::json &json, JsonNumbers numbers = JsonNumbers::Keep);

/// Converts a value tree to JSON; non-finite floats become null.
nlohmann::json ToJson(const Value &value);

/// Converts the configuration written as JSON into the tree templates see as `.cfg`:
/// every number is a float except the top-level `osNumCpu`, which is an integer.
Value ConfigTreeFromJson(const nlohmann::json &json);

} // namespace kiv::compose
