/*
 * Writes JSON text with HTML-sensitive characters escaped, and measures nesting by scanning the
 * characters without parsing, so the depth can be checked before a recursive reader sees the text.
 */
#include "app/text/json.h"

#include <exception>

namespace kiv::text {

using Json = nlohmann::ordered_json;

std::string EscapeJsonMarkup(std::string_view raw) {
  // These characters only occur inside strings, so replacing them everywhere is safe.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // The separator takes three bytes in UTF-8; the loop's own step covers the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string DumpJson(const Json &value, bool indent) {
  std::string raw;
  try {
    // An indent of -1 gives one compact line, and bytes that are not valid UTF-8 become U+FFFD
    // instead of raising an exception.
    raw = value.dump(indent ? 2 : -1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception &) {
    return {};
  }
  return EscapeJsonMarkup(raw);
}

bool JsonDepthWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Stops at the first bracket too deep: with a limit of 1, "[[" fails at its second
      // character.
      if (++depth > maxDepth) {
        return false;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::string JsonTooDeepReason() {
  return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

} // namespace kiv::text
