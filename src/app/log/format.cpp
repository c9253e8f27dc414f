/*
 * Expands printf-style templates over arguments already reduced to a FormatArg. FormatArgs walks
 * the template, reads flags, width, precision and verb into a Spec, and takes the next argument
 * for each verb but %%. FormatOne turns that argument into text by its kind, with the verb
 * choosing only special forms, and Pad brings it to the width. A mismatch between template and
 * arguments shows up in the text as a "%!" mark instead of an error.
 */
#include "app/log/format.h"

#include <charconv>
#include <cstdio>

namespace kiv::log {
namespace {

// Width and precision are -1 when not given, which differs from 0: "%f" prints six decimals,
// "%.0f" none.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Width counts bytes and never shortens text. `minus` beats `zero`, and zeros go after the sign:
// "-5" at width 4 becomes "-005".
std::string Pad(std::string text, const Spec &spec, bool numeric) {
  if (spec.width < 0 || static_cast<int>(text.size()) >= spec.width) {
    return text;
  }
  size_t fill = static_cast<size_t>(spec.width) - text.size();
  if (spec.minus) {
    return text + std::string(fill, ' ');
  }
  if (spec.zero && numeric) {
    size_t signLen = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    return text.substr(0, signLen) + std::string(fill, '0') + text.substr(signLen);
  }
  return std::string(fill, ' ') + text;
}

std::string Quote(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; the byte 1 becomes \x01.
      if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + "\"";
}

std::string FormatFloat(double d, const Spec &spec) {
  char buf[64];
  if (spec.verb == 'f') {
    std::snprintf(buf, sizeof buf, "%.*f", spec.precision < 0 ? 6 : spec.precision, d);
    return buf;
  }
  if (spec.precision >= 0) {
    std::snprintf(buf, sizeof buf, "%.*g", spec.precision, d);
    return buf;
  }
  // The shortest digits that read back as the same double, so 0.1 stays "0.1". to_chars writes no
  // terminator, hence the end pointer.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

std::string FormatOne(const FormatArg &a, const Spec &spec) {
  using K = FormatArg::Kind;
  switch (spec.verb) {
  case 'T':
    return Pad(a.typeName, spec, false);
  case 'q':
    if (a.kind == K::Text) {
      return Pad(Quote(a.s), spec, false);
    }
    // Other kinds fall to the plain form below, so %q of 5 prints 5.
    break;
  case 'x':
  case 'X': {
    char buf[64];
    if (a.kind == K::Signed || a.kind == K::Unsigned) {
      // A negative value shows its 64-bit two's complement: -1 gives ffffffffffffffff.
      auto v = a.kind == K::Signed ? static_cast<unsigned long long>(a.i) : a.u;
      if (spec.verb == 'x') {
        std::snprintf(buf, sizeof buf, "%llx", v);
      } else {
        std::snprintf(buf, sizeof buf, "%llX", v);
      }
      return Pad(buf, spec, true);
    }
    if (a.kind == K::Text) {
      std::string out;
      for (unsigned char c : a.s) {
        std::snprintf(buf, sizeof buf, spec.verb == 'x' ? "%02x" : "%02X", c);
        out += buf;
      }
      return Pad(out, spec, false);
    }
    break;
  }
  default:
    break;
  }
  std::string text;
  bool numeric = false;
  switch (a.kind) {
  case K::Signed:
    text = std::to_string(a.i);
    if (spec.plus && a.i >= 0) {
      text = "+" + text;
    }
    numeric = true;
    break;
  case K::Unsigned:
    text = std::to_string(a.u);
    numeric = true;
    break;
  case K::Float:
    text = FormatFloat(a.d, spec);
    numeric = true;
    break;
  case K::Bool:
    text = a.b ? "true" : "false";
    break;
  case K::Text:
    text = a.s;
    // Precision cuts texts by bytes: "%.3s" of "abcdef" gives "abc".
    if (spec.precision >= 0 && static_cast<int>(text.size()) > spec.precision) {
      text.resize(static_cast<size_t>(spec.precision));
    }
    break;
  }
  return Pad(text, spec, numeric);
}

} // namespace

std::string FormatArgs(std::string_view format, const std::vector<FormatArg> &args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    size_t j = i + 1;
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '-') {
        spec.minus = true;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '0') {
        spec.zero = true;
      } else if (f == ' ') {
        spec.space = true;
      } else if (f == '#') {
      } else {
        break;
      }
    }
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      // The first digit replaces the -1: "%12d" goes to 1, then 1 * 10 + 2 = 12. A leading 0 was
      // taken as a flag above.
      spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (format[j] - '0');
      ++j;
    }
    if (j < format.size() && format[j] == '.') {
      // A dot without digits means precision 0.
      spec.precision = 0;
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        spec.precision = spec.precision * 10 + (format[j] - '0');
        ++j;
      }
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[j];
    // Puts `i` on the verb, so the outer loop goes on right after it.
    i = j;
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    out += FormatOne(args[next++], spec);
  }
  // Format("a", 5) gives "a%!(EXTRA int=5)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) {
        out += ", ";
      }
      out += args[k].typeName;
      out += '=';
      out += FormatOne(args[k], Spec{});
    }
    out += ')';
  }
  return out;
}

} // namespace kiv::log
