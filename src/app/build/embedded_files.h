#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::build {

/// Returns every carried file, keyed by its path below assets/ (or the deployment directory).
const std::map<std::string, std::string_view, std::less<>> &EmbeddedFiles();

/// Returns the carried file with this name, or nothing when no such file is carried.
std::optional<std::string_view> FindEmbedded(std::string_view name);

/// Returns the names of the carried files that start with the prefix, in name order.
std::vector<std::string> ListEmbedded(std::string_view prefix);

} // namespace kiv::build
