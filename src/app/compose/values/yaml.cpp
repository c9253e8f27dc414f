#include "app/compose/values/yaml.h"

#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "app/text/text_util.h"

namespace kiv::compose {
namespace {

using text::IsDigit;

int DigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'Z') {
    return c - 'A' + 10;
  }
  return 99;
}

// An unsigned integer with the base taken from its prefix: 0x or 0X hexadecimal, 0o or 0O
// octal, 0b or 0B binary, any other leading 0 octal ("010" is 8), else decimal. False when a
// digit does not belong to the base or the number exceeds 64 bits.
bool ParsePrefixedUnsigned(std::string_view s, uint64_t &out) {
  if (s.empty()) {
    return false;
  }
  int base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
    s.remove_prefix(p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
  }
  uint64_t n = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) {
      return false;
    }
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      return false;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  out = n;
  return true;
}

// An integer as the reference reader takes it: underscores dropped, an optional sign, then the
// prefixed forms above. Signed 64-bit integers are `Int`; positive ones beyond, up to 2^64-1,
// are `Uint`.
bool ParseYamlInt(const std::string &plain, Value &out) {
  std::string_view s(plain);
  bool negative = false;
  bool sign = !s.empty() && (s[0] == '-' || s[0] == '+');
  if (sign) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  if (!ParsePrefixedUnsigned(s, magnitude)) {
    return false;
  }
  constexpr uint64_t kSignedMax = uint64_t(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kSignedMax + 1) {
      return false;
    }
    out = static_cast<int64_t>(0 - magnitude);
  } else if (magnitude <= kSignedMax) {
    out = static_cast<int64_t>(magnitude);
  } else if (!sign) { // the unsigned reading takes no sign
    out = Value::Unsigned(magnitude);
  } else {
    return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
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
  return i == s.size();
}

// Whether a decimal number that does not fit a double is too small rather than too large: the
// order of its first significant digit plus its exponent is negative.
bool Underflows(std::string_view s) {
  size_t e = s.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      exponent = std::min(exponent * 10 + (c - '0'), 1000000000LL);
    }
    exponent = negative ? -exponent : exponent;
  }
  std::string_view mantissa = s.substr(0, e);
  size_t point = mantissa.find('.');
  std::string_view integer = mantissa.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  long long order = 0;
  if (size_t first = integer.find_first_not_of('0'); first != std::string_view::npos) {
    order = static_cast<long long>(integer.size() - first) - 1;
  } else if (size_t leading = fraction.find_first_not_of('0'); leading != std::string_view::npos) {
    order = -static_cast<long long>(leading) - 1;
  } else {
    return true; // zero
  }
  return order + exponent < 0;
}

// A float as the reference reader takes it: the form above, correctly rounded; a number too
// large for a double is no float (it stays text), one too small is zero.
bool ParseYamlFloat(const std::string &plain, Value &out) {
  if (!LooksLikeFloat(plain)) {
    return false;
  }
  std::string_view s(plain);
  bool negative = s[0] == '-';
  if (s[0] == '-' || s[0] == '+') {
    s.remove_prefix(1);
  }
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec == std::errc::result_out_of_range && Underflows(s)) {
    d = 0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return false;
  }
  out = negative ? -d : d;
  return true;
}

// YAML 1.1 readers take NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR for line breaks, which
// fold or trim away when written as they are, even between quotes.
bool HoldsUnicodeBreak(std::string_view s) {
  return s.find("\xc2\x85") != s.npos || s.find("\xe2\x80\xa8") != s.npos ||
         s.find("\xe2\x80\xa9") != s.npos;
}

// Keeps texts that a YAML 1.1 or 1.2 reader would take for a number, flag or null from
// being written plain; sexagesimal forms such as 1010:1010 are included.
bool NeedsQuotes(const std::string &s) {
  if (s.empty() || !ResolvePlainScalar(s).IsText()) {
    return true;
  }
  // A plain text starting with a document marker would start or end the document instead.
  if (s.starts_with("---") || s.starts_with("...")) {
    return true;
  }
  // The emitter writes a lone carriage return plain, and a reader takes it with the line end
  // after it for a line break: control characters only survive escaped.
  if (std::any_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }) ||
      HoldsUnicodeBreak(s)) {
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
  Value resolved = ResolvePlainScalar(text);
  if ((tag == "tag:yaml.org,2002:int" && (resolved.IsInt() || resolved.IsUint())) ||
      (tag == "tag:yaml.org,2002:bool" && resolved.IsBool())) {
    out = resolved;
    return true;
  }
  if (tag == "tag:yaml.org,2002:float") {
    if (resolved.IsFloat()) {
      out = resolved;
      return true;
    }
    if (resolved.IsInt() || resolved.IsUint()) {
      out = resolved.IsInt() ? static_cast<double>(resolved.AsInt())
                             : static_cast<double>(resolved.AsUint());
      return true;
    }
  }
  // Unknown or mismatching tags keep the scalar as text rather than guessing.
  out = text;
  return true;
}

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
        error = "line " + std::to_string(keyNode.Mark().line + 1) + ": mapping key is not a scalar";
        return false;
      }
      std::string key = keyNode.IsScalar() ? keyNode.Scalar() : "";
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
  if (HoldsUnicodeBreak(s)) {
    // Only escapes keep them; the emitter escapes NEL by itself but not the other two.
    e << YAML::EscapeNonAscii << YAML::DoubleQuoted << s;
  } else if (NeedsQuotes(s)) {
    e << YAML::DoubleQuoted << s;
  } else {
    e << s;
  }
}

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
  case Kind::Uint:
    e << std::to_string(v.AsUint());
    break;
  case Kind::Float:
    e << YamlFloatText(v.AsFloat());
    break;
  case Kind::Text:
    EmitText(e, v.AsText());
    break;
  case Kind::Seq:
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
      EmitText(e, key);
      e << YAML::Value;
      Emit(e, item);
    }
    e << YAML::EndMap;
    break;
  }
}

} // namespace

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
  static const char *const kInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static const char *const kMinusInf[] = {"-.inf", "-.Inf", "-.INF"};
  static const char *const kNan[] = {".nan", ".NaN", ".NAN"};
  for (const char *inf : kInf) {
    if (text == inf) {
      return std::numeric_limits<double>::infinity();
    }
  }
  for (const char *inf : kMinusInf) {
    if (text == inf) {
      return -std::numeric_limits<double>::infinity();
    }
  }
  for (const char *nan : kNan) {
    if (text == nan) {
      return std::numeric_limits<double>::quiet_NaN();
    }
  }
  Value out;
  char first = text[0];
  if (first == '.') { // a float, underscores not allowed
    return ParseYamlFloat(text, out) ? out : Value(text);
  }
  if (!IsDigit(first) && first != '-' && first != '+') {
    return text;
  }
  // Numbers may group digits with underscores anywhere ("1_000"); a spelling that is no number
  // stays text as written.
  std::string plain;
  for (char c : text) {
    if (c != '_') {
      plain += c;
    }
  }
  if (ParseYamlInt(plain, out) || ParseYamlFloat(plain, out)) {
    return out;
  }
  return text;
}

std::string YamlFloatText(double value) {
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
    auto e = s.find_first_of("eE");
    if (e == std::string::npos) {
      s += ".0";
    } else {
      s.insert(e, ".0");
    }
  }
  return s;
}

namespace {

// Reads the documents most renderings give (block and flow collections, plain and single-line
// quoted scalars without escapes) from the events of libyaml, whose scanner is many times faster
// than the general parser's. It declines everything else, so that the general parser decides:
// anchors, aliases, tags, directives, block scalars, multi-line or escaped quoted scalars,
// non-scalar or repeated keys, a second document, and every error.
class EventReader {
public:
  explicit EventReader(std::string_view text) : text_(text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char *>(text.data()),
                                   text.size());
    }
  }
  ~EventReader() {
    if (ok_) {
      yaml_parser_delete(&parser_);
    }
  }
  EventReader(const EventReader &) = delete;
  EventReader &operator=(const EventReader &) = delete;

  bool Document(Value &out) {
    // Explicit keys ("? ") are read differently by the two parsers (a lone "?" is even refused by
    // the general one): any "?" before a blank, a line end or the end declines the document.
    for (size_t at = text_.find('?'); at != std::string_view::npos; at = text_.find('?', at + 1)) {
      if (at + 1 == text_.size() || std::string_view(" \t\r\n").find(text_[at + 1]) != text_.npos) {
        return false;
      }
    }
    Event e(*this);
    if (!e.Next() || e->type != YAML_STREAM_START_EVENT || !e.Next()) {
      return false;
    }
    if (e->type == YAML_STREAM_END_EVENT) {
      out = Value();
      return true;
    }
    if (e->type != YAML_DOCUMENT_START_EVENT || e->data.document_start.version_directive ||
        e->data.document_start.tag_directives.start != e->data.document_start.tag_directives.end) {
      return false;
    }
    if (!e.Next() || !Node(e, out) || !e.Next() || e->type != YAML_DOCUMENT_END_EVENT ||
        !e.Next()) {
      return false;
    }
    return e->type == YAML_STREAM_END_EVENT;
  }

private:
  // One event at a time, released before the next is read.
  class Event {
  public:
    explicit Event(EventReader &reader) : reader_(reader) {}
    ~Event() { Release(); }
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;
    bool Next() {
      Release();
      held_ = reader_.ok_ && yaml_parser_parse(&reader_.parser_, &event_) != 0;
      return held_;
    }
    const yaml_event_t *operator->() const { return &event_; }
    bool Held() const { return held_; }

  private:
    void Release() {
      if (held_) {
        yaml_event_delete(&event_);
        held_ = false;
      }
    }
    EventReader &reader_;
    yaml_event_t event_{};
    bool held_ = false;
  };

  // The scalar's text as a key or value would take it; false when it is declined.
  bool ScalarText(const yaml_event_t &e, std::string &text, bool &plain) const {
    const auto &scalar = e.data.scalar;
    if (scalar.anchor || scalar.tag) {
      return false;
    }
    text.assign(reinterpret_cast<const char *>(scalar.value), scalar.length);
    plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
    if (plain) {
      return true;
    }
    if (scalar.style != YAML_SINGLE_QUOTED_SCALAR_STYLE &&
        scalar.style != YAML_DOUBLE_QUOTED_SCALAR_STYLE) {
      return false;
    }
    size_t begin = e.start_mark.index;
    size_t end = e.end_mark.index;
    return e.start_mark.line == e.end_mark.line && end <= text_.size() &&
           text_.substr(begin, end - begin).find('\\') == std::string_view::npos;
  }

  bool Node(Event &e, Value &out) {
    switch (e->type) {
    case YAML_SCALAR_EVENT: {
      std::string text;
      bool plain = false;
      if (!ScalarText(*e.operator->(), text, plain)) {
        return false;
      }
      out = plain ? ResolvePlainScalar(text) : Value(std::move(text));
      return true;
    }
    case YAML_SEQUENCE_START_EVENT: {
      if (e->data.sequence_start.anchor || e->data.sequence_start.tag) {
        return false;
      }
      List list;
      while (e.Next() && e->type != YAML_SEQUENCE_END_EVENT) {
        list.emplace_back();
        if (!Node(e, list.back())) {
          return false;
        }
      }
      out = std::move(list);
      return Closed(e);
    }
    case YAML_MAPPING_START_EVENT: {
      if (e->data.mapping_start.anchor || e->data.mapping_start.tag) {
        return false;
      }
      Mapping map;
      while (e.Next() && e->type != YAML_MAPPING_END_EVENT) {
        std::string key;
        bool plain = false;
        if (e->type != YAML_SCALAR_EVENT || !ScalarText(*e.operator->(), key, plain)) {
          return false;
        }
        // A plain key that reads as null is the empty key, as the general parser gives it.
        if (plain && ResolvePlainScalar(key).IsNull()) {
          key.clear();
        }
        if (map.Contains(key) || !e.Next()) {
          return false;
        }
        Value value;
        if (!Node(e, value)) {
          return false;
        }
        map.Set(std::move(key), std::move(value));
      }
      out = std::move(map);
      return Closed(e);
    }
    default:
      return false;
    }
  }

  // Whether a collection's loop ended at its closing event rather than at a parse error.
  static bool Closed(const Event &e) {
    return e.Held() && (e->type == YAML_SEQUENCE_END_EVENT || e->type == YAML_MAPPING_END_EVENT);
  }

  std::string_view text_;
  yaml_parser_t parser_{};
  bool ok_ = false;
};

} // namespace

bool ReadYaml(std::string_view text, Value &out, std::string &error) {
  Value v;
  if (EventReader(text).Document(v)) {
    out = std::move(v);
    return true;
  }
  return ReadYamlThroughParser(text, out, error);
}

bool ReadYamlThroughParser(std::string_view text, Value &out, std::string &error) {
  try {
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

namespace {

// The emitter's layout for block collections with an indent of 2, written directly: the
// emitter tests every text against its plain-scalar rules through a general pattern matcher,
// which made writing a compose file cost more than building it.
class BlockWriter {
public:
  explicit BlockWriter(std::string &out) : out_(out) {}

  // False when the tree holds a text this writer does not handle byte for byte as the emitter.
  bool Write(const Value &v, size_t indent) {
    if (const Mapping *map = v.GetMap(); map && !map->Empty()) {
      bool first = true;
      for (const auto &[key, item] : *map) {
        if (!first) {
          NewLine(indent);
        }
        first = false;
        if (!Text(key, NeedsQuotes(key))) {
          return false;
        }
        out_ += ':';
        if (IsBlock(item)) {
          NewLine(indent + 2);
          if (!Write(item, indent + 2)) {
            return false;
          }
        } else {
          out_ += ' ';
          if (!Write(item, indent)) {
            return false;
          }
        }
      }
      return true;
    }
    if (v.IsList() && !v.AsList().empty()) {
      bool first = true;
      for (const Value &item : v.AsList()) {
        if (!first) {
          NewLine(indent);
        }
        first = false;
        // A list starts on the line after its dash, a mapping on the dash's line.
        if (item.IsList() && !item.AsList().empty()) {
          out_ += '-';
          NewLine(indent + 2);
        } else {
          out_ += "- ";
        }
        if (!Write(item, indent + 2)) {
          return false;
        }
      }
      return true;
    }
    return Scalar(v);
  }

private:
  static bool IsBlock(const Value &v) {
    return (v.IsMap() && !v.AsMap().Empty()) || (v.IsList() && !v.AsList().empty());
  }

  void NewLine(size_t indent) {
    out_ += '\n';
    out_.append(indent, ' ');
  }

  bool Scalar(const Value &v) {
    switch (v.GetKind()) {
    case Kind::Null:
      out_ += '~';
      return true;
    case Kind::Bool:
      return Text(v.AsBool() ? "true" : "false", false);
    case Kind::Int:
      return Text(std::to_string(v.AsInt()), false);
    case Kind::Uint:
      return Text(std::to_string(v.AsUint()), false);
    case Kind::Float:
      return Text(YamlFloatText(v.AsFloat()), false);
    case Kind::Text:
      return Text(v.AsText(), NeedsQuotes(v.AsText()));
    case Kind::Seq:
      out_ += "[]";
      return true;
    case Kind::Map:
      out_ += "{}";
      return true;
    }
    return false;
  }

  static bool IsBlankOrBreak(char c) { return c == ' ' || c == '\t' || c == '\n'; }

  // The emitter's plain-scalar rules of block context, for texts of printable ASCII, tab and
  // line feed.
  static bool IsPlain(std::string_view s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
      return false;
    }
    if (IsBlankOrBreak(s[0]) || std::string_view(",[]{}#&*!|>'\"%@`").find(s[0]) != s.npos) {
      return false;
    }
    if ((s[0] == '-' || s[0] == '?' || s[0] == ':') && (s.size() == 1 || IsBlankOrBreak(s[1]))) {
      return false;
    }
    if (s.back() == ' ') {
      return false;
    }
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      bool atEnd = i + 1 == s.size();
      if (c == '\n' || c == '\t' || (c == ':' && (atEnd || IsBlankOrBreak(s[i + 1]))) ||
          (IsBlankOrBreak(c) && !atEnd && s[i + 1] == '#')) {
        return false;
      }
    }
    return true;
  }

  bool Text(std::string_view s, bool quote) {
    for (char c : s) {
      if ((c < 0x20 || c > 0x7e) && c != '\n' && c != '\t') {
        return false;
      }
    }
    if (!quote && IsPlain(s)) {
      out_ += s;
      return true;
    }
    out_ += '"';
    for (char c : s) {
      switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        out_ += c;
      }
    }
    out_ += '"';
    return true;
  }

  std::string &out_;
};

// The emitter turns a key longer than this into a complex key ("? ").
constexpr size_t kLongestSimpleText = 1024;

bool HasLongText(const Value &v) {
  if (const std::string *text = v.GetText()) {
    return text->size() > kLongestSimpleText;
  }
  if (const Mapping *map = v.GetMap()) {
    for (const auto &[key, item] : *map) {
      if (key.size() > kLongestSimpleText || HasLongText(item)) {
        return true;
      }
    }
  } else if (v.IsList()) {
    for (const Value &item : v.AsList()) {
      if (HasLongText(item)) {
        return true;
      }
    }
  }
  return false;
}

} // namespace

bool WriteYaml(const Value &value, std::string &out, std::string &error) {
  if (!HasLongText(value)) {
    std::string text;
    if (BlockWriter(text).Write(value, 0)) {
      out = std::move(text);
      out += "\n";
      return true;
    }
  }
  return WriteYamlThroughEmitter(value, out, error);
}

bool WriteYamlThroughEmitter(const Value &value, std::string &out, std::string &error) {
  try {
    YAML::Emitter e;
    e.SetIndent(2);
    e.SetSeqFormat(YAML::Block);
    e.SetMapFormat(YAML::Block);
    Emit(e, value);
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
