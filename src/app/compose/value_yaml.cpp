/*
 * Converts between YAML text and Value trees by way of yaml-cpp. Reading loads a node tree, which
 * Convert turns into values recursively, while ResolvePlainScalar decides whether an unquoted
 * scalar is a null, flag, number or text. Writing walks the tree with Emit, and NeedsQuotes asks
 * the same resolver which texts would change their kind if written plain, so the two directions
 * must be changed together. ReadYaml and WriteYaml turn library exceptions into an error text and
 * assign the result only on success.
 */
#include "app/compose/value_yaml.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace kiv::compose {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether s is non-empty and holds only digits of base 8, 10 or 16. For base 8 the exclusive upper
// bound is the character '8'.
bool AllDigits(std::string_view s, int base) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    // isxdigit is undefined for negative arguments, which a plain char holding a non-ASCII byte
    // can be, hence the cast.
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Decimal, 0x hexadecimal or 0o octal, with an optional sign.
bool ParseYamlInt(const std::string &text, Value &out, bool &overflow) {
  overflow = false;
  std::string_view s(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix needs at least one character after it: "0x" alone keeps base 10 and fails on the x.
  // "0o17" gives 15, while "010" has no prefix and is decimal 10.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (!AllDigits(s, base)) {
    return false;
  }
  uint64_t magnitude = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // The negative range reaches one further than the positive one, so -9223372036854775808 is
  // accepted and 9223372036854775808 is not.
  uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                            : uint64_t(std::numeric_limits<int64_t>::max());
  // A decimal beyond the range is refused here, and ResolvePlainScalar then reads it as a float. A
  // hexadecimal one such as 0xFFFFFFFFFFFFFFFF has no float form and ends up as text.
  if (r.ec != std::errc() || magnitude > limit) {
    overflow = base == 10;
    return false;
  }
  // Negating while still unsigned avoids signed overflow for the magnitude 2^63, which has no
  // positive int64_t.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Checks the complete spelling of a decimal number: "5", "5.", ".5" and "1e3" pass, while ".",
// "1e" and "1.2.3" do not. Plain integers pass too, so integers have to be tried before floats.
bool LooksLikeFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  size_t i = 0;
  size_t intDigits = 0;
  while (i < s.size() && IsDigit(s[i])) {
    ++i;
    ++intDigits;
  }
  size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) {
      ++i;
      ++fracDigits;
    }
  }
  // Digits may be missing on one side of the point but not on both.
  if (intDigits == 0 && fracDigits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
      ++i;
    }
    size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) {
      ++i;
      ++expDigits;
    }
    if (expDigits == 0) {
      return false;
    }
  }
  // Anything left over, such as the unit in "10m", makes the text no number.
  return i == s.size();
}

// Handles the special spellings first, since LooksLikeFloat would refuse them. out is written only
// when the text is accepted.
bool ParseYamlFloat(const std::string &text, Value &out) {
  static const char *const kInf[] = {".inf", ".Inf", ".INF"};
  static const char *const kNan[] = {".nan", ".NaN", ".NAN"};
  std::string_view s(text);
  bool negative = false;
  std::string_view unsigned_part = s;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    unsigned_part.remove_prefix(1);
  }
  for (const char *inf : kInf) {
    if (unsigned_part == inf) {
      out = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
      return true;
    }
  }
  for (const char *nan : kNan) {
    // Compares the text with its sign, unlike the infinities above: "-.inf" is a number but
    // "-.nan" stays text.
    if (s == nan) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  }
  // from_chars would stop quietly at the first character it cannot use and would also take words
  // such as "inf", so the whole form is checked beforehand. This also guarantees that s[0] exists
  // below.
  if (!LooksLikeFloat(s)) {
    return false;
  }
  double d = 0;
  // from_chars takes a leading minus but no leading plus, so the plus is skipped.
  auto first = s.data() + (s[0] == '+' ? 1 : 0);
  auto r = std::from_chars(first, s.data() + s.size(), d);
  if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) {
    return false;
  }
  out = d;
  return true;
}

// Keeps texts that a YAML 1.1 or 1.2 reader would take for a number, flag or null from
// being written plain; sexagesimal forms such as 1010:1010 are included.
bool NeedsQuotes(const std::string &s) {
  // Covers every text that this reader itself would turn into something else, for example "42",
  // "true" or "~". The tests below add spellings it keeps as text but other readers may not.
  if (s.empty() || !ResolvePlainScalar(s).IsText()) {
    return true;
  }
  static const char *const kYaml11Words[] = {"y",  "Y",   "yes", "Yes", "YES", "n",
                                             "N",  "no",  "No",  "NO",  "on",  "On",
                                             "ON", "off", "Off", "OFF", "=",   "<<"};
  for (const char *w : kYaml11Words) {
    if (s == w) {
      return true;
    }
  }
  char first = s[0];
  // A text that starts like a number is quoted when all its characters could belong to one:
  // "1.2.3" and "12:30" are quoted, while "10m" is left plain because of the m. Quoting too much
  // is harmless, as a quoted scalar is read back as text.
  if (IsDigit(first) || first == '-' || first == '+' || first == '.') {
    for (char c : s) {
      bool numberish = IsDigit(c) || std::isxdigit(static_cast<unsigned char>(c)) != 0 ||
                       c == '_' || c == ':' || c == '.' || c == '+' || c == '-' || c == 'x' ||
                       c == 'X' || c == 'o' || c == 'O';
      if (!numberish) {
        return false;
      }
    }
    return true;
  }
  return false;
}

bool Convert(const YAML::Node &node, Value &out, std::string &error);

// yaml-cpp marks a quoted scalar with the tag "!" and a plain one with "?". That is how "42" in
// quotes stays text while a bare 42 becomes an integer.
bool ConvertScalar(const YAML::Node &node, Value &out) {
  const std::string &text = node.Scalar();
  const std::string &tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    out = text;
    return true;
  }
  if (tag == "?" || tag.empty()) {
    out = ResolvePlainScalar(text);
    return true;
  }
  if (tag == "tag:yaml.org,2002:null") {
    out = Value();
    return true;
  }
  // An explicit tag is honoured only when the text resolves to the matching kind. An int tag on
  // abc yields the text abc and no error.
  Value resolved = ResolvePlainScalar(text);
  if ((tag == "tag:yaml.org,2002:int" && resolved.IsInt()) ||
      (tag == "tag:yaml.org,2002:bool" && resolved.IsBool())) {
    out = resolved;
    return true;
  }
  if (tag == "tag:yaml.org,2002:float" && (resolved.IsFloat() || resolved.IsInt())) {
    // A float tag on 3 gives the float 3.0, not the integer.
    out = resolved.IsInt() ? Value(static_cast<double>(resolved.AsInt())) : resolved;
    return true;
  }
  // Unknown or mismatching tags keep the scalar as text rather than guessing.
  out = text;
  return true;
}

// Builds the value for a node and its children depth first. A collection is assigned to out only
// when all its children were converted, so a failure leaves out as it was.
bool Convert(const YAML::Node &node, Value &out, std::string &error) {
  switch (node.Type()) {
  case YAML::NodeType::Undefined:
  case YAML::NodeType::Null:
    out = Value();
    return true;
  case YAML::NodeType::Scalar:
    return ConvertScalar(node, out);
  case YAML::NodeType::Sequence: {
    List list;
    list.reserve(node.size());
    for (const auto &item : node) {
      Value v;
      if (!Convert(item, v, error)) {
        return false;
      }
      list.push_back(std::move(v));
    }
    out = std::move(list);
    return true;
  }
  case YAML::NodeType::Map: {
    Mapping map;
    for (const auto &entry : node) {
      const YAML::Node &keyNode = entry.first;
      if (!keyNode.IsScalar() && !keyNode.IsNull()) {
        // The library counts lines from zero, people from one.
        error = "line " + std::to_string(keyNode.Mark().line + 1) + ": mapping key is not a scalar";
        return false;
      }
      // A null key becomes the empty text, so it collides with a key written as "" and is then
      // reported as a duplicate.
      std::string key = keyNode.IsScalar() ? keyNode.Scalar() : "";
      // Must come before Set, which would silently replace the earlier value.
      if (map.Contains(key)) {
        error = "line " + std::to_string(keyNode.Mark().line + 1) + ": mapping key \"" + key +
                "\" already defined";
        return false;
      }
      Value v;
      if (!Convert(entry.second, v, error)) {
        return false;
      }
      map.Set(std::move(key), std::move(v));
    }
    out = std::move(map);
    return true;
  }
  }
  return false;
}

void EmitText(YAML::Emitter &e, const std::string &s) {
  if (NeedsQuotes(s)) {
    e << YAML::DoubleQuoted << s;
  } else {
    e << s;
  }
}

// Writes a value in the order its children are stored. Flags and numbers are passed as finished
// strings, so their spelling is settled here and not by the emitter's own number formatting.
void Emit(YAML::Emitter &e, const Value &v) {
  switch (v.GetKind()) {
  case Kind::Null:
    e << YAML::Null;
    break;
  case Kind::Bool:
    e << (v.AsBool() ? "true" : "false");
    break;
  case Kind::Int:
    e << std::to_string(v.AsInt());
    break;
  case Kind::Float:
    e << YamlFloatText(v.AsFloat());
    break;
  case Kind::Text:
    EmitText(e, v.AsText());
    break;
  case Kind::Seq:
    // Block style has no way to write an empty list, so it is given as [] in flow style. The
    // setting applies to the next collection only; the empty mapping below is handled alike.
    if (v.AsList().empty()) {
      e << YAML::Flow;
    }
    e << YAML::BeginSeq;
    for (const auto &item : v.AsList()) {
      Emit(e, item);
    }
    e << YAML::EndSeq;
    break;
  case Kind::Map:
    if (v.AsMap().Empty()) {
      e << YAML::Flow;
    }
    e << YAML::BeginMap;
    for (const auto &[key, item] : v.AsMap()) {
      e << YAML::Key;
      // Keys follow the same quoting rule as values, so a key such as on or 8080 is written in
      // quotes.
      EmitText(e, key);
      e << YAML::Value;
      Emit(e, item);
    }
    e << YAML::EndMap;
    break;
  }
}

} // namespace

// Tries null, flag, integer and float in turn and falls back to the text as written. Integers come
// first because the float form also accepts "42". Only the listed spellings count: "yes" and
// "nULL" stay text.
Value ResolvePlainScalar(const std::string &text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return Value();
  }
  if (text == "true" || text == "True" || text == "TRUE") {
    return true;
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    return false;
  }
  Value out;
  bool overflow = false;
  if (ParseYamlInt(text, out, overflow)) {
    return out;
  }
  if (ParseYamlFloat(text, out)) {
    return out;
  }
  return text;
}

std::string YamlFloatText(double value) {
  // to_chars would write these as "nan" and "inf", which ResolvePlainScalar reads as text.
  if (std::isnan(value)) {
    return ".nan";
  }
  if (std::isinf(value)) {
    return value > 0 ? ".inf" : "-.inf";
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, r.ptr);
  // A float must keep a decimal point so that no reader takes it for an integer.
  if (s.find_first_of(".") == std::string::npos) {
    // The point goes before the exponent: 3 becomes "3.0", and "1e+30" becomes "1.0e+30".
    auto e = s.find_first_of("eE");
    if (e == std::string::npos) {
      s += ".0";
    } else {
      s.insert(e, ".0");
    }
  }
  return s;
}

bool ReadYaml(std::string_view text, Value &out, std::string &error) {
  try {
    // Load reports malformed input by throwing, which the handlers below turn into the error text.
    YAML::Node node = YAML::Load(std::string(text));
    Value v;
    if (!Convert(node, v, error)) {
      return false;
    }
    out = std::move(v);
    return true;
  } catch (const YAML::Exception &e) {
    error = e.what();
  } catch (const std::exception &e) {
    error = e.what();
  }
  return false;
}

bool WriteYaml(const Value &value, std::string &out, std::string &error) {
  try {
    YAML::Emitter e;
    e.SetIndent(2);
    e.SetSeqFormat(YAML::Block);
    e.SetMapFormat(YAML::Block);
    Emit(e, value);
    // The emitter records a misuse in its state and does not throw, so the state has to be checked
    // before the output is taken.
    if (!e.good()) {
      error = e.GetLastError();
      return false;
    }
    out = e.c_str();
    out += "\n";
    return true;
  } catch (const std::exception &ex) {
    error = ex.what();
  }
  return false;
}

} // namespace kiv::compose
