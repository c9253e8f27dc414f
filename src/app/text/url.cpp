/*
 * Splits an absolute URL into its parts, puts them back together, and escapes text for the user
 * information. Parsing works from the outside in: scheme, then the authority up to the path, query
 * or fragment, then user information, host and port within the authority. Parts are kept as
 * written except the scheme, which is lowered, so escapes are checked but not decoded. The first
 * rule that fails sets the reason and ends the parse.
 */
#include "app/text/url.h"

#include "app/text/text_util.h"

namespace kiv::text {
namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

// Each '%' needs two hex digits after it: "%41" passes, while "%4" and "%zz" fail.
bool ValidEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        return false;
      }
      i += 2;
    }
  }
  return true;
}

std::string Quote(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

} // namespace

// The flag decides about the '@', not the userinfo text, so an empty but present userinfo is
// written back too.
std::string Url::String() const {
  std::string out = scheme + "://";
  if (hasUserinfo) {
    out += userinfo + "@";
  }
  return out + hostport + rest;
}

// Text that does not parse gives false, and an '@' with nothing before it still counts as user
// information.
bool UrlHasUserinfo(std::string_view text) {
  Url parsed;
  std::string reason;
  return ParseUrl(text, &parsed, &reason) && parsed.hasUserinfo;
}

bool ParseUrl(std::string_view text, Url *url, std::string *reason) {
  for (char c : text) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
    // be taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      *reason = "invalid control character in URL";
      return false;
    }
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) {
    *reason = "missing protocol scheme";
    return false;
  }
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
      *reason = "missing protocol scheme";
      return false;
    }
  }
  // Parts gather in a local, so a failed parse leaves the caller's Url untouched.
  Url u;
  u.scheme = ToLower(text.substr(0, colon));
  std::string_view after = text.substr(colon + 1);
  if (after.substr(0, 2) != "//") {
    *reason = "missing \"//\" and host after the scheme";
    return false;
  }
  after.remove_prefix(2);
  // The authority is cut off first so that an '@' or ':' in the path or query is not taken for a
  // separator. The rest keeps its leading delimiter, which String() relies on.
  size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  u.rest = end == std::string_view::npos ? "" : std::string(after.substr(end));

  // The last '@' separates, so "a@b@h" gives userinfo "a@b" and host "h".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    for (char c : info) {
      if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':' && c != '%' && c != '@') {
        *reason = "invalid userinfo";
        return false;
      }
    }
    if (!ValidEscapes(info)) {
      *reason = "invalid URL escape in userinfo";
      return false;
    }
    u.hasUserinfo = true;
    u.userinfo = std::string(info);
    authority.remove_prefix(at + 1);
  }
  u.hostport = std::string(authority);
  std::string_view portPart;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      *reason = "missing ']' in host";
      return false;
    }
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty() && tail.front() != ':') {
      *reason = "invalid port " + Quote(tail) + " after host";
      return false;
    }
    // In both branches portPart keeps its leading colon, and empty means there was none.
    portPart = tail;
  } else {
    // Only the last colon splits off a port. An earlier one stays in the host and fails the
    // character check below, so an IPv6 address needs brackets.
    size_t c = authority.rfind(':');
    u.host = std::string(authority.substr(0, c));
    portPart = c == std::string_view::npos ? std::string_view() : authority.substr(c);
    for (char ch : u.host) {
      if (!IsUnreserved(ch) && !IsSubDelim(ch) && ch != '%') {
        *reason = "invalid character " + Quote(std::string(1, ch)) + " in host name";
        return false;
      }
    }
    if (!ValidEscapes(u.host)) {
      *reason = "invalid URL escape in host";
      return false;
    }
  }
  if (!portPart.empty()) {
    // A colon with no digits after it passes: the port is then empty, while hostport keeps the
    // colon.
    for (char ch : portPart.substr(1)) {
      if (!IsDigit(ch)) {
        *reason = "invalid port " + Quote(portPart) + " after host";
        return false;
      }
    }
    u.port = std::string(portPart.substr(1));
  }
  if (u.host.empty()) {
    *reason = "missing host";
    return false;
  }
  *url = std::move(u);
  return true;
}

std::string EscapeUserinfo(std::string_view text) {
  static const char *hex = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Sub-delimiters that cannot end the user information stay readable; "@", ":", "/",
    // "?", "#", "%" and everything else outside the unreserved set is encoded.
    bool keep =
        IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=';
    if (keep) {
      out += c;
    } else {
      // Unsigned, so that the shift gives an index from 0 to 15 for bytes from 0x80 up as well;
      // '@' is 0x40 and becomes "%40".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0x0f];
    }
  }
  return out;
}

} // namespace kiv::text
