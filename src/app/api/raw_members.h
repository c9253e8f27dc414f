#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::api {

/// A JSON object's members as name and the member's raw JSON text, in input order.
using RawMembers = std::vector<std::pair<std::string, std::string>>;

/// Splits a JSON object into its members without re-encoding the values; false with a reason
/// when the text is not one JSON object.
bool SplitObject(std::string_view text, RawMembers &out, std::string *why);

/// Writes members (raw JSON values) as one object in the given order.
std::string JoinObject(const RawMembers &members);

} // namespace kiv::api
