#pragma once

#include <string>
#include <string_view>

#include "app/api/http_client.h"
#include "app/config/configuration.h"

namespace kiv::api {

/// Fills the proxy part of the settings from `network.proxy`; logs and returns false when the
/// proxy URL does not parse. Without a proxy URL no proxy is used, whatever the environment says.
bool ApplyProxySettings(const config::Configuration &cfg, HttpClientSettings &settings);

/// Joins a base URL and an endpoint path with exactly one slash; false with a reason.
bool JoinUrl(const std::string &base, std::string_view endpoint, std::string &out,
             std::string *why);

/// Percent-encodes every byte outside the unreserved URI characters (A-Z a-z 0-9 - . _ ~).
std::string PercentEncode(std::string_view text);

/// Returns the duration in whole seconds, truncated, as the X-Request-Timeout header carries it.
std::string WholeSeconds(std::chrono::nanoseconds timeout);

} // namespace kiv::api
