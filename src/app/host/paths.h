#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::host {

/// Cleans a slash-separated path lexically: repeated slashes, "." and ".." are resolved.
std::string CleanPath(std::string_view path);

/// Joins the parts with "/" and cleans the result; a leading "/" of a later part stays relative.
std::string JoinPath(std::string_view base, std::string_view rel);

/// Joins three parts like JoinPath.
std::string JoinPath(std::string_view base, std::string_view mid, std::string_view rel);

/// Returns the names on a path, folders first, after cleaning it as if it started at "/" (so ".."
/// never climbs above its start): "a//b/../c" gives "a" and "c", "/" and "" give none.
std::vector<std::string> PathNames(std::string_view path);

} // namespace kiv::host
