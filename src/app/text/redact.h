#pragma once

// Masks secrets before text reaches the logs or the console.

#include <string>
#include <string_view>
#include <vector>

namespace kiv::text {

/// The text that stands in for a hidden secret.
inline constexpr std::string_view kRedacted = "*****";

/// Returns true when a value path or member name names a credential (token, password, secret,
/// key..., and the words "pass" and "pwd").
bool IsCredentialPath(std::string_view path);

/// Returns a `--set` element with its value masked when its path names a credential, and with
/// the password of a URL value masked otherwise.
std::string RedactSetValue(std::string_view element);

/// Returns the `--set` elements with each credential value masked.
std::vector<std::string> RedactSetValues(const std::vector<std::string> &elements);

/// Returns the URL with the password of its user information masked (the user name stays).
std::string RedactUrl(std::string_view url);

/// Returns the password of a URL's user information as written, empty when there is none.
std::string UrlPassword(std::string_view url);

/// Returns an installation token with its secret last part masked; the station id part stays.
std::string RedactToken(std::string_view token);

/// Returns the text with every occurrence of each non-empty secret (also percent-encoded) masked.
std::string RedactSecrets(std::string text, const std::vector<std::string> &secrets);

} // namespace kiv::text
