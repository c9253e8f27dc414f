/*
 * Implements the functions a template can call. The parser finds a table entry by name and checks
 * the argument count against it. The Call wrappers take evaluated arguments, check the kinds they
 * need, and put a result in out or a reason in error. Several of them delegate to the plain
 * functions further down, which C++ code can also call directly.
 */
#include "app/compose/template/functions.h"

#include <cmath>

#include "app/compose/template/template.h"
#include "app/log/logger.h"

namespace kiv::compose {
namespace {

bool NeedText(const Value &v, std::string_view function, std::string &error) {
  if (v.IsText()) {
    return true;
  }
  error = "error calling " + std::string(function) + ": wrong type for value; expected text; got " +
          std::string(KindName(v.GetKind()));
  return false;
}

// A false from TemplateEqual means that the kinds cannot be compared; it fails the call and is not
// the answer "unequal".
bool CallEq(const std::vector<Value> &args, Value &out, std::string &error) {
  bool equal = false;
  if (!TemplateEqual(args[0], args[1], equal, error)) {
    error = "error calling eq: " + error;
    return false;
  }
  out = equal;
  return true;
}

bool CallJoinPath(const std::vector<Value> &args, Value &out, std::string &error) {
  std::vector<std::string> elements;
  for (const auto &a : args) {
    if (!NeedText(a, "joinPath", error)) {
      return false;
    }
    elements.push_back(a.AsText());
  }
  out = JoinPath(elements);
  return true;
}

// Only the fallback has to be text. The specific value may be of any kind, because
// TemplateRegistry decides what to do with each.
bool CallRegistry(const std::vector<Value> &args, Value &out, std::string &error) {
  if (!NeedText(args[1], "registry", error)) {
    return false;
  }
  out = TemplateRegistry(args[0], args[1].AsText());
  return true;
}

bool CallDefault(const std::vector<Value> &args, Value &out, std::string &) {
  out = TemplateDefaultValue(args[0], args[1]);
  return true;
}

bool CallToInt64(const std::vector<Value> &args, Value &out, std::string &error) {
  const Value &v = args[0];
  if (!v.IsFloat()) {
    error = "error calling toInt64: wrong type for value; expected float; got " +
            std::string(KindName(v.GetKind()));
    return false;
  }
  double t = std::trunc(v.AsFloat());
  // Outside this range (or NaN) the conversion has no meaningful integer.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
    error = "error calling toInt64: " + TemplateText(v) + " does not fit a 64-bit integer";
    return false;
  }
  out = static_cast<int64_t>(t);
  return true;
}

bool CallComposeEscape(const std::vector<Value> &args, Value &out, std::string &error) {
  if (!NeedText(args[0], "composeEscape", error)) {
    return false;
  }
  out = ComposeEscape(args[0].AsText());
  return true;
}

// The parser enforces these bounds, which is why the wrappers index args without checking its
// size. A minArgs lower than what a wrapper indexes would let it read past the end.
const FunctionInfo kFunctions[] = {
    {"eq", 2, 2, CallEq},
    {"or", 1, -1, nullptr},
    {"joinPath", 0, -1, CallJoinPath},
    {"registry", 2, 2, CallRegistry},
    {"default", 2, 2, CallDefault},
    {"toInt64", 1, 1, CallToInt64},
    {"composeEscape", 1, 1, CallComposeEscape},
};

bool IsInteger(const Value &v) {
  return v.IsInt() || v.IsUint();
}

bool IsNumber(const Value &v) {
  return IsInteger(v) || v.IsFloat();
}

// Signed and unsigned integers compare by value, as the reference's `eq` does.
bool IntegersEqual(const Value &a, const Value &b) {
  if (a.GetKind() == b.GetKind()) {
    return a == b;
  }
  // One side is signed and the other unsigned here. The sign is tested before the cast, because -1
  // would otherwise become 18446744073709551615 and equal that unsigned value.
  const Value &i = a.IsInt() ? a : b;
  const Value &u = a.IsInt() ? b : a;
  return i.AsInt() >= 0 && static_cast<uint64_t>(i.AsInt()) == u.AsUint();
}

bool NumbersEqual(const Value &a, const Value &b) {
  if (IsInteger(a) && IsInteger(b)) {
    return IntegersEqual(a, b);
  }
  if (a.IsFloat() && b.IsFloat()) {
    return a.AsFloat() == b.AsFloat();
  }
  const Value &i = a.IsFloat() ? b : a;
  double f = a.IsFloat() ? a.AsFloat() : b.AsFloat();
  // Compare in the integer domain so that large integers are not rounded.
  if (std::trunc(f) != f || !(f >= -9223372036854775808.0 && f < 18446744073709551616.0)) {
    return false;
  }
  // A negative whole number can equal only a signed integer. Other values go on as unsigned, so
  // 3.0 equals 3 of either integer kind.
  if (f < 0) {
    return i.IsInt() && static_cast<int64_t>(f) == i.AsInt();
  }
  return IntegersEqual(i, Value::Unsigned(static_cast<uint64_t>(f)));
}

} // namespace

const FunctionInfo *FindFunction(std::string_view name) {
  for (const auto &f : kFunctions) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

// Works in one pass over the input, so the backslashes and dollars it adds are not escaped again:
// a"$b becomes a\"$$b.
std::string ComposeEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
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
    case '$':
      out += "$$";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// Builds the result element by element and never looks at the file system. For example,
// "a//./b/../c" becomes "a/c", and an empty path becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0; // where ".." must stop backtracking
  if (rooted) {
    out = "/";
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The condition can read path[r + 1] because a dot at the very end of the path was already
      // taken by the branch before.
      r += 2;
      if (out.size() > dotdot) {
        // Takes back the last element with its slash: for "a/b" the scan stops at index 1 and
        // leaves "a". It does not go below dotdot, which protects the root slash and any leading
        // "..".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        // A relative path with nothing left to take back keeps its "..", and dotdot moves behind
        // it so that a later ".." cannot remove it: "../../a" stays as it is. In a rooted path the
        // element is dropped, so "/../a" gives "/a".
        if (!out.empty()) {
          out += '/';
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A rooted result of size 1 is the root slash itself and needs no second one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out += '/';
      }
      for (; r < n && path[r] != '/'; ++r) {
        out += path[r];
      }
    }
  }
  return out.empty() ? "." : out;
}

// Empty elements are skipped before joining; otherwise "" and "a" would give the rooted path "/a".
// When nothing is left the result is empty text, not the "." that CleanPath would return.
std::string JoinPath(const std::vector<std::string> &elements) {
  std::string joined;
  bool any = false;
  for (const auto &e : elements) {
    if (e.empty()) {
      continue;
    }
    if (any) {
      joined += '/';
    }
    joined += e;
    any = true;
  }
  return any ? CleanPath(joined) : std::string();
}

// Matches whole spellings exactly. For anything else, such as "tRUE" or "yes", it returns false
// and leaves out unchanged.
bool ParseBoolText(std::string_view text, bool &out) {
  static const char *const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char *const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char *t : kTrue) {
    if (text == t) {
      out = true;
      return true;
    }
  }
  for (const char *f : kFalse) {
    if (text == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// With the fallback "hub", null gives "hub/", the text "reg" gives "reg/" and empty text gives no
// prefix at all. Text that spells a flag, "0" and "t" included, and values of other kinds are
// logged and replaced by the fallback.
std::string TemplateRegistry(const Value &specific, const std::string &fallback) {
  if (specific.IsNull()) {
    return fallback + "/";
  }
  if (specific.IsText()) {
    const std::string &text = specific.AsText();
    if (text.empty()) {
      return "";
    }
    bool flag = false;
    if (!ParseBoolText(text, flag)) {
      return text + "/";
    }
    kiv::log::Get().Warn("ignoring invalid registry value type: %v", flag);
    return fallback + "/";
  }
  kiv::log::Get().Warn("ignoring invalid registry value type: %v", TemplateText(specific));
  return fallback + "/";
}

Value TemplateDefaultValue(const Value &value, const Value &fallback) {
  return value.IsNull() ? fallback : value;
}

// The return value says whether the two could be compared; the answer itself is in equal, which is
// set only on success. A number against a text is an error, not unequal.
bool TemplateEqual(const Value &a, const Value &b, bool &equal, std::string &error) {
  // Null equals null only, and compares with any other value as unequal.
  if (a.IsNull() || b.IsNull()) {
    equal = a.IsNull() && b.IsNull();
    return true;
  }
  auto comparable = [](const Value &v) { return v.IsBool() || v.IsText() || IsNumber(v); };
  if (!comparable(a) || !comparable(b)) {
    error = "invalid type for comparison: " +
            std::string(KindName(comparable(a) ? b.GetKind() : a.GetKind()));
    return false;
  }
  if (IsNumber(a) && IsNumber(b)) {
    equal = NumbersEqual(a, b);
    return true;
  }
  if (a.GetKind() != b.GetKind()) {
    error = "incompatible types for comparison: " + std::string(KindName(a.GetKind())) + " and " +
            std::string(KindName(b.GetKind()));
    return false;
  }
  equal = a == b;
  return true;
}

} // namespace kiv::compose
