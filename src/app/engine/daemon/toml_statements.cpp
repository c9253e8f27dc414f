/*
 * Cuts TOML text into statements without losing its layout, and converts single values to and from
 * their written form. SplitTomlStatements puts each input line into exactly one statement, in
 * order, so joining the statements' lines gives the input back. A value that runs over several
 * lines is followed by ScanValueLine, whose string state and bracket depth carry over from line to
 * line. The resulting value text has no comments or outer blanks, which is the form
 * TomlStringArray and TomlBool expect. Lines that are neither a valid header nor a key are kept
 * with the default kind.
 */
#include "app/engine/daemon/toml_statements.h"

#include <cctype>
#include <cstdio>

#include "app/engine/daemon/config_lines.h"

namespace kiv::engine {
namespace {

// The kind of string the scan is inside; the two Multi kinds may continue on the next line, the
// others end with it.
enum class Str { None, Basic, Literal, MultiBasic, MultiLiteral };

// Follows strings, brackets and comments through one line of a value; appends the value's text
// (comments left out) to *text.
void ScanValueLine(const std::string &line, size_t from, Str *str, int *depth, std::string *text) {
  for (size_t i = from; i < line.size(); ++i) {
    char c = line[i];
    // True when the same character stands here three times; near the end of the line the
    // comparison is shorter and fails.
    bool triple = line.compare(i, 3, std::string(3, c)) == 0;
    switch (*str) {
    case Str::Basic:
    case Str::MultiBasic:
      // The escaped character is copied unseen, so \" does not close the string. Literal strings
      // have no such step, as a backslash is ordinary text there.
      if (c == '\\') {
        *text += c;
        if (i + 1 < line.size()) {
          *text += line[++i];
        }
        continue;
      }
      if (c == '"' && (*str == Str::Basic || triple)) {
        *text += *str == Str::Basic ? "\"" : "\"\"\"";
        // Skips two of the three closing quotes; the loop's own step passes the third.
        i += *str == Str::Basic ? 0 : 2;
        *str = Str::None;
        continue;
      }
      break;
    case Str::Literal:
    case Str::MultiLiteral:
      if (c == '\'' && (*str == Str::Literal || triple)) {
        *text += *str == Str::Literal ? "'" : "'''";
        i += *str == Str::Literal ? 0 : 2;
        *str = Str::None;
        continue;
      }
      break;
    case Str::None:
      // Reached outside strings, so a "#" within quotes stays part of the value.
      if (c == '#') {
        return;
      }
      if (c == '"' || c == '\'') {
        // The triple form is tested first; otherwise """ would read as an empty string followed by
        // an opening quote.
        bool basic = c == '"';
        *str = triple ? (basic ? Str::MultiBasic : Str::MultiLiteral)
                      : (basic ? Str::Basic : Str::Literal);
        *text += triple ? std::string(3, c) : std::string(1, c);
        i += triple ? 2 : 0;
        continue;
      }
      // Arrays and inline tables share one counter, which tells whether the value is still open
      // but not whether the bracket kinds match.
      if (c == '[' || c == '{') {
        ++*depth;
      } else if (c == ']' || c == '}') {
        --*depth;
      }
      break;
    }
    *text += c;
  }
  // A one-line string left open is malformed; it does not run on to the next line.
  if (*str == Str::Basic || *str == Str::Literal) {
    *str = Str::None;
  }
}

// Removes the quotes of a key part without escapes; keeps anything else as written.
std::string Unquoted(const std::string &part) {
  std::string p = TrimBlanks(part);
  // The length check keeps a single quote character from counting as both ends. A part with a
  // backslash keeps its quotes, since its escapes are not decoded here.
  if (p.size() >= 2 && (p.front() == '"' || p.front() == '\'') && p.back() == p.front() &&
      p.find('\\') == std::string::npos) {
    return p.substr(1, p.size() - 2);
  }
  return p;
}

// Splits a dotted key at the dots outside quotes and joins the parts without blanks.
std::optional<std::string> DottedKey(const std::string &text) {
  std::string key;
  std::string part;
  char quote = 0;
  // Spellings of one key meet in one form: a . "b" and a.b both give "a.b".
  for (char c : text) {
    if (quote != 0) {
      quote = c == quote ? 0 : quote;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '.') {
      key += Unquoted(part) + ".";
      part.clear();
      continue;
    }
    part += c;
  }
  std::string last = Unquoted(part);
  // An open quote or an empty last part, as in "a.", means there is no usable key.
  if (quote != 0 || last.empty()) {
    return std::nullopt;
  }
  return key + last;
}

// Where a key's "=" stands, outside quotes; npos when the line holds no key.
size_t KeyEnd(const std::string &line) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote != 0) {
      quote = c == quote ? 0 : quote;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '=') {
      // The first "=" outside quotes ends the key; later ones belong to the value.
      return i;
    } else if (c == '#' || c == '[') {
      // A comment such as "# a = 1" must not pass for a key.
      return std::string::npos;
    }
  }
  return std::string::npos;
}

// Expects text that starts with "[". An array of tables keeps its brackets in the name, so [[a.b]]
// gives "[[a.b]]" while [a.b] gives "a.b", and the two cannot be confused.
std::optional<std::string> HeaderName(const std::string &trimmed) {
  bool array = trimmed.starts_with("[[");
  std::string close = array ? "]]" : "]";
  size_t open = array ? 2 : 1;
  // The closing bracket is the first one outside quotes; only a comment may follow it.
  char quote = 0;
  for (size_t i = open; i < trimmed.size(); ++i) {
    char c = trimmed[i];
    if (quote != 0) {
      quote = c == quote ? 0 : quote;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ']') {
      // For "[[" the first closing bracket must be followed at once by a second, so "[[a]" is
      // refused.
      if (trimmed.compare(i, close.size(), close) != 0) {
        return std::nullopt;
      }
      std::string after = TrimBlanks(trimmed.substr(i + close.size()));
      if (!after.empty() && after.front() != '#') {
        return std::nullopt;
      }
      auto name = DottedKey(trimmed.substr(open, i - open));
      if (!name) {
        return std::nullopt;
      }
      return array ? "[[" + *name + "]]" : *name;
    }
  }
  return std::nullopt;
}

// Decodes the inside of a basic string to UTF-8. On false, *out may already hold part of the text,
// so the caller has to drop it.
bool DecodeBasic(const std::string &s, std::string *out) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      *out += s[i];
      continue;
    }
    if (++i >= s.size()) {
      return false;
    }
    switch (s[i]) {
    case 'b':
      *out += '\b';
      break;
    case 't':
      *out += '\t';
      break;
    case 'n':
      *out += '\n';
      break;
    case 'f':
      *out += '\f';
      break;
    case 'r':
      *out += '\r';
      break;
    case 'e':
      *out += '\x1b';
      break;
    case '"':
      *out += '"';
      break;
    case '\\':
      *out += '\\';
      break;
    case 'u':
    case 'U': {
      size_t n = s[i] == 'u' ? 4 : 8;
      // i + n is the index of the last digit, which must still lie inside the string.
      if (i + n >= s.size()) {
        return false;
      }
      unsigned long cp = 0;
      for (size_t k = 1; k <= n; ++k) {
        char h = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + k])));
        if (std::isxdigit(static_cast<unsigned char>(h)) == 0) {
          return false;
        }
        cp = cp * 16 + static_cast<unsigned long>(h <= '9' ? h - '0' : h - 'a' + 10);
      }
      if (cp > 0x10FFFF) {
        return false;
      }
      i += n;
      if (cp < 0x80) {
        *out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
      }
      break;
    }
    default:
      return false;
    }
  }
  return true;
}

} // namespace

std::vector<TomlStatement> SplitTomlStatements(const std::vector<std::string> &lines) {
  std::vector<TomlStatement> out;
  for (size_t n = 0; n < lines.size(); ++n) {
    TomlStatement st;
    st.lines.push_back(lines[n]);
    std::string trimmed = TrimBlanks(lines[n]);
    // Seen only at the start of a statement; a "[" that begins a later line of an open array was
    // already consumed with its key.
    if (trimmed.starts_with("[")) {
      if (auto name = HeaderName(trimmed)) {
        st.kind = TomlStatement::Kind::Header;
        st.table = *name;
      }
      out.push_back(std::move(st));
      continue;
    }
    // Searched in the untrimmed line, because the position is also where the value scan starts.
    size_t eq = KeyEnd(lines[n]);
    auto key = eq == std::string::npos ? std::nullopt : DottedKey(lines[n].substr(0, eq));
    if (!key) {
      out.push_back(std::move(st));
      continue;
    }
    st.kind = TomlStatement::Kind::KeyValue;
    st.key = *key;
    Str str = Str::None;
    int depth = 0;
    std::string text;
    ScanValueLine(lines[n], eq + 1, &str, &depth, &text);
    // For the lines a = [ then "x", # c then ], the depth is 1, 1 and 0, so all three lines form
    // one statement. Advancing n here keeps the outer loop from reading them again.
    while ((depth > 0 || str != Str::None) && n + 1 < lines.size()) {
      st.lines.push_back(lines[++n]);
      text += "\n";
      ScanValueLine(lines[n], 0, &str, &depth, &text);
    }
    // Still open when the input ran out: the statement then holds all lines up to the end.
    st.unclosed = depth > 0 || str != Str::None;
    st.value = TrimBlanks(text);
    out.push_back(std::move(st));
  }
  return out;
}

std::optional<std::vector<TomlString>> TomlStringArray(const std::string &value) {
  if (value.size() < 2 || value.front() != '[' || value.back() != ']') {
    return std::nullopt;
  }
  std::vector<TomlString> strings;
  const std::string inner = value.substr(1, value.size() - 2);
  size_t i = 0;
  // Set after a string and cleared by a comma. So ["a",] is accepted, while [,] and ["a" "b"] are
  // not.
  bool needComma = false;
  auto skipBlanks = [&] {
    while (i < inner.size() && std::isspace(static_cast<unsigned char>(inner[i])) != 0) {
      ++i;
    }
  };
  while (true) {
    skipBlanks();
    if (i >= inner.size()) {
      return strings;
    }
    if (inner[i] == ',' && needComma) {
      needComma = false;
      ++i;
      continue;
    }
    // Numbers, nested arrays and other non-strings make the whole array unreadable rather than
    // being skipped.
    if (needComma || (inner[i] != '"' && inner[i] != '\'')) {
      return std::nullopt;
    }
    char q = inner[i];
    if (inner.compare(i, 3, std::string(3, q)) == 0) {
      return std::nullopt; // multi-line strings are not taken apart
    }
    size_t start = i++;
    std::string body;
    while (i < inner.size() && inner[i] != q) {
      // Copies the backslash here and the character after it below, so that \" does not end the
      // string; decoding waits until the body is complete.
      if (q == '"' && inner[i] == '\\' && i + 1 < inner.size()) {
        body += inner[i++];
      }
      body += inner[i++];
    }
    if (i >= inner.size()) {
      return std::nullopt;
    }
    ++i;
    // Keeps the text with its quotes as written, next to the decoded value.
    TomlString s{inner.substr(start, i - start), ""};
    if (q == '\'') {
      s.value = body;
    } else if (!DecodeBasic(body, &s.value)) {
      return std::nullopt;
    }
    strings.push_back(std::move(s));
    needComma = true;
  }
}

// Nothing is returned for other text, so a caller can tell "false" from a value that is no
// boolean.
std::optional<bool> TomlBool(const std::string &value) {
  if (value == "true" || value == "false") {
    return value == "true";
  }
  return std::nullopt;
}

std::string TomlQuote(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and mistaken for control
    // characters; they pass through unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

} // namespace kiv::engine
