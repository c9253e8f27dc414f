#pragma once

#include <chrono>

#include "app/config/configuration.h"

namespace kiv::config {

/// Returns the station API request timeout; zero (and an error line) when it is invalid.
std::chrono::nanoseconds GetTimeout(const Kiv &kiv);

/// Returns the synthetics API request timeout; zero (and an error line) when it is invalid.
std::chrono::nanoseconds GetTimeout(const Synthetics &synthetics);

} // namespace kiv::config
