#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/compose/values/value.h"

namespace kiv::compose {

/// A template function: takes evaluated arguments, gives a value or fails with a reason.
using TemplateFunction = bool (*)(const std::vector<Value> &args, Value &out, std::string &error);

/// A function of the template language with its number of arguments (maxArgs -1: no limit).
struct FunctionInfo {
  std::string_view name;
  int minArgs = 0;
  int maxArgs = -1;
  TemplateFunction call = nullptr; // nullptr for `or`, whose arguments are evaluated lazily
};

/// Returns the function of that name (`eq`, `or`, `joinPath`, `registry`, `default`, `toInt64`,
/// `composeEscape`), or nullptr.
const FunctionInfo *FindFunction(std::string_view name);

/// Escapes outside text for a double-quoted YAML text of the compose file: backslash, quote and
/// control characters are escaped and "$" is doubled so that the compose tool does not expand it.
std::string ComposeEscape(std::string_view text);

/// Joins texts with "/" and cleans the result lexically; all elements empty gives empty text.
std::string JoinPath(const std::vector<std::string> &elements);

/// Cleans a slash-separated path lexically ("." and ".." elements, repeated slashes).
std::string CleanPath(std::string_view path);

/// The registry prefix of an image reference for a specific value and a fallback registry.
std::string TemplateRegistry(const Value &specific, const std::string &fallback);

/// The value, or the fallback when the value is null.
Value TemplateDefaultValue(const Value &value, const Value &fallback);

/// Returns whether a text is one of the spellings of a flag, and which.
bool ParseBoolText(std::string_view text, bool &out);

/// Compares two values of the same kind (integers and floats count as one kind; null compares
/// with anything, equal only to null); false with a reason for kinds that cannot be compared.
bool TemplateEqual(const Value &a, const Value &b, bool &equal, std::string &error);

} // namespace kiv::compose
