#pragma once

#include <string>

namespace kiv::engine {

/// Returns the X-Registry-Auth value: {"password":...,"username":...} without blanks, Base64
/// encoded.
std::string RegistryAuthHeader(const std::string &username, const std::string &password);

/// Returns JSON text with <, > and & written as \u003c, \u003e and \u0026.
std::string EscapeHtmlInJson(const std::string &json);

} // namespace kiv::engine
