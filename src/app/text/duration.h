#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/config/configuration.h"

namespace kiv::config {

/// Parses a duration such as "30s", "1m30s", "1.5h" or "-2ms" (units ns us µs ms s m h);
/// false with the reason when the text is not one.
bool ParseDuration(std::string_view text, std::chrono::nanoseconds *out, std::string *reason);

/// Returns the station API request timeout; zero (and an error line) when it is invalid.
std::chrono::nanoseconds GetTimeout(const Kiv &kiv);

/// Returns the synthetics API request timeout; zero (and an error line) when it is invalid.
std::chrono::nanoseconds GetTimeout(const Synthetics &synthetics);

} // namespace kiv::config
