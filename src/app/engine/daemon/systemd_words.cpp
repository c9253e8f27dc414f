/*
 * Reads and writes the quoting syntax of systemd setting values. SplitSystemdWords walks the value
 * once and keeps each word twice, as written and decoded, so a caller can judge the decoded form
 * and still write the original back. It leaves "%" alone; specifiers are a separate layer, handled
 * by the escape and unescape pair.
 */
#include "app/engine/daemon/systemd_words.h"

#include <cctype>

namespace kiv::engine {
namespace {

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Gives -1 for a character that is no hex digit, so callers can test before combining digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The C escapes systemd decodes; consumes the escape after the backslash at value[*i].
void Unescape(const std::string &value, size_t *i, std::string *out) {
  char c = value[*i];
  switch (c) {
  case 'a':
    *out += '\a';
    return;
  case 'b':
    *out += '\b';
    return;
  case 'f':
    *out += '\f';
    return;
  case 'n':
    *out += '\n';
    return;
  case 'r':
    *out += '\r';
    return;
  case 't':
    *out += '\t';
    return;
  case 'v':
    *out += '\v';
    return;
  case 's':
    *out += ' ';
    return;
  case 'x':
    // "\x41" gives 4 * 16 + 1 = 65, "A". The index stops on the last digit because the caller's
    // loop steps past it. Without two hex digits the "x" stays as a plain letter.
    if (*i + 2 < value.size() && HexDigit(value[*i + 1]) >= 0 && HexDigit(value[*i + 2]) >= 0) {
      *out += static_cast<char>(HexDigit(value[*i + 1]) * 16 + HexDigit(value[*i + 2]));
      *i += 2;
      return;
    }
    *out += c;
    return;
  default:
    *out += c;
    return;
  }
}

} // namespace

std::optional<std::vector<SystemdWord>> SplitSystemdWords(const std::string &value) {
  std::vector<SystemdWord> words;
  size_t i = 0;
  while (true) {
    while (i < value.size() && Blank(value[i])) {
      ++i;
    }
    if (i >= value.size()) {
      return words;
    }
    size_t start = i;
    SystemdWord word;
    char quote = 0;
    // Quotes may open in mid-word: A="b c"d is one word with the value "A=b cd".
    for (; i < value.size(); ++i) {
      char c = value[i];
      if (quote == 0 && Blank(c)) {
        break;
      }
      // Tested before the quotes, so an escaped quote neither opens nor closes a group. A
      // backslash at the very end makes the whole value unreadable.
      if (c == '\\') {
        if (++i >= value.size()) {
          return std::nullopt;
        }
        Unescape(value, &i, &word.value);
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else {
        word.value += c;
      }
    }
    if (quote != 0) {
      return std::nullopt;
    }
    word.raw = value.substr(start, i - start);
    words.push_back(std::move(word));
  }
}

std::string QuoteSystemdWord(const std::string &word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

std::string EscapeSystemdSpecifiers(const std::string &value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '%') {
      out += '%';
    }
  }
  return out;
}

std::string UnescapeSystemdSpecifiers(const std::string &value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    out += value[i];
    // Pairs are taken from the left: "%%%" becomes "%%", the last one being a lone "%".
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      ++i;
    }
  }
  return out;
}

} // namespace kiv::engine
