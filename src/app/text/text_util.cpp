/*
 * Small helpers for ASCII text that don't consult the locale: folding case, trimming, strict
 * parsing and counted nouns. The parsers write their output only on success, so a caller's default
 * survives a rejected text.
 */
#include "app/text/text_util.h"

namespace kiv::text {

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (auto &c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view Trim(std::string_view text, std::string_view chars) {
  size_t b = text.find_first_not_of(chars);
  if (b == std::string_view::npos) {
    return {};
  }
  size_t e = text.find_last_not_of(chars);
  return text.substr(b, e - b + 1);
}

bool ParseSeconds(std::string_view text, int64_t *value) {
  constexpr int64_t kDay = 24 * 60 * 60;
  // Six characters at most keep the sum below 1,000,000, so it cannot overflow; "086400" still
  // passes, "0086400" does not.
  if (text.empty() || text.size() > 6) {
    return false;
  }
  int64_t seconds = 0;
  for (char c : text) {
    if (!IsDigit(c)) {
      return false;
    }
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds > kDay) {
    return false;
  }
  *value = seconds;
  return true;
}

bool ParseBool(std::string_view text, bool *value) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    *value = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    *value = false;
    return true;
  }
  return false;
}

std::string Counted(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

} // namespace kiv::text
