#pragma once

#include "app/config/configuration.h"

namespace kiv::config {

/// Puts the user name and password into the proxy URL's user information and derives
/// `hostport`, `host` and `port` from the URL; an empty URL is left alone.
bool Parse(Proxy &proxy);

} // namespace kiv::config
