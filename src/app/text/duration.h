#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kiv::text {

/// Parses a duration such as "30s", "1m30s", "1.5h" or "-2ms" (units ns us µs ms s m h);
/// false with the reason when the text is not one.
bool ParseDuration(std::string_view text, std::chrono::nanoseconds *out, std::string *reason);

} // namespace kiv::text
