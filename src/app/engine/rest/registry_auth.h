#pragma once

#include <string>

namespace kiv::engine {

/// Returns the X-Registry-Auth value: {"password":...,"username":...} without blanks, Base64
/// encoded.
std::string RegistryAuthHeader(const std::string &username, const std::string &password);

} // namespace kiv::engine
