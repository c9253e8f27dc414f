#pragma once

#include <string>
#include <string_view>

namespace kiv::text {

/// The parts of an absolute URL of the form
/// scheme://[userinfo@]host[:port][/path][?query][#fragment].
struct Url {
  std::string scheme; // lower case
  bool hasUserinfo = false;
  std::string userinfo; // as written (percent-encoded)
  std::string hostport; // host and optional port, as written
  std::string host;     // without port and IPv6 brackets
  std::string port;     // empty when none
  std::string rest;     // path, query and fragment, as written

  /// Returns the URL's text.
  std::string String() const;
};

/// Parses an absolute URL with a host; false with the reason when it is not one.
bool ParseUrl(std::string_view text, Url *url, std::string *reason);

/// Returns true when the text is a URL that carries a user name (and perhaps a password).
bool UrlHasUserinfo(std::string_view text);

/// Percent-encodes a user name or password for the user information of a URL.
std::string EscapeUserinfo(std::string_view text);

} // namespace kiv::text
