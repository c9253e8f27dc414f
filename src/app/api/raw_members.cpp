/*
 * Takes a JSON object apart into names and untouched value texts, and puts such a list together
 * again. SplitObject first validates the whole text with the real parser, then walks the same text
 * with the Skip helpers to cut out each value. The helpers check little themselves and depend on
 * that validation.
 */
#include "app/api/raw_members.h"

#include "app/api/json_fields.h"

namespace kiv::api {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void SkipSpace(std::string_view t, size_t &i) {
  while (i < t.size() && IsSpace(t[i])) {
    ++i;
  }
}

// Moves past one string token starting at its opening quote.
void SkipString(std::string_view t, size_t &i) {
  ++i;
  while (i < t.size() && t[i] != '"') {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    i += t[i] == '\\' ? 2 : 1;
  }
  ++i;
}

// Moves past one value; the text is already known to be valid JSON.
void SkipValue(std::string_view t, size_t &i) {
  if (t[i] == '"') {
    SkipString(t, i);
    return;
  }
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves both bracket kinds, which is enough because valid JSON nests them
    // properly.
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        // Brackets inside a string must not change the depth.
        SkipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          ++i;
          return;
        }
      }
      ++i;
    }
    return;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !IsSpace(t[i])) {
    ++i;
  }
}

} // namespace

bool SplitObject(std::string_view text, RawMembers &out, std::string *why) {
  Json parsed;
  if (!ParseJson(text, parsed, why)) {
    return false;
  }
  if (!parsed.is_object()) {
    if (why != nullptr) {
      *why = std::string("expected a JSON object, found ") + parsed.type_name();
    }
    return false;
  }
  // Cleared only after validation, so a refused text leaves the caller's list alone.
  out.clear();
  size_t i = 0;
  SkipSpace(text, i);
  ++i; // '{'
  for (;;) {
    SkipSpace(text, i);
    if (text[i] == '}') {
      break;
    }
    size_t nameStart = i;
    SkipString(text, i);
    std::string name = Json::parse(text.substr(nameStart, i - nameStart)).get<std::string>();
    SkipSpace(text, i);
    ++i; // ':'
    SkipSpace(text, i);
    size_t valueStart = i;
    SkipValue(text, i);
    std::string raw(text.substr(valueStart, i - valueStart));
    // A repeated name keeps its last value, as a decoder into a map would.
    bool replaced = false;
    for (auto &[n, v] : out) {
      if (n == name) {
        // The first position is kept: {"a":1,"b":2,"a":3} gives a with 3, then b with 2.
        v = raw;
        replaced = true;
      }
    }
    if (!replaced) {
      out.emplace_back(std::move(name), std::move(raw));
    }
    SkipSpace(text, i);
    if (text[i] == ',') {
      ++i;
    }
  }
  return true;
}

std::string JoinObject(const RawMembers &members) {
  std::string out = "{";
  for (size_t k = 0; k < members.size(); ++k) {
    if (k > 0) {
      out += ",";
    }
    // Names are escaped again here, while values are pasted as they are and must already be valid
    // JSON.
    out += DumpJson(Json(members[k].first));
    out += ":";
    out += members[k].second;
  }
  out += "}";
  return out;
}

} // namespace kiv::api
