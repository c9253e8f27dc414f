#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::engine {

/// Returns the member of an object whose name matches regardless of case (engines differ in how
/// they spell the same field); nullptr when absent or when `object` is not an object.
const nlohmann::json *Member(const nlohmann::json &object, std::string_view name);

/// Returns the string member, or an empty text when it is absent or not a string.
std::string StringMember(const nlohmann::json &object, std::string_view name);

/// Returns the first entry of each element's "Names" list; elements without a name are skipped.
std::vector<std::string> FirstNames(const nlohmann::json &list);

/// Returns every entry of each element's "RepoTags" list, in order; untagged images give nothing.
std::vector<std::string> RepoTags(const nlohmann::json &list);

/// Returns each element's "Name".
std::vector<std::string> ObjectNames(const nlohmann::json &list);

} // namespace kiv::engine
