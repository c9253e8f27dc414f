#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kiv::log {

/// One formatting argument, already reduced to a printable kind.
struct FormatArg {
  enum class Kind { Signed, Unsigned, Float, Bool, Text };
  Kind kind = Kind::Text;
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  bool b = false;
  std::string s;
  const char *typeName = "string";
};

template <typename T> FormatArg MakeFormatArg(const T &value) {
  FormatArg a;
  if constexpr (std::same_as<T, bool>) {
    a.kind = FormatArg::Kind::Bool;
    a.b = value;
    a.typeName = "bool";
  } else if constexpr (std::is_enum_v<T>) {
    a.kind = FormatArg::Kind::Signed;
    a.i = static_cast<long long>(value);
    a.typeName = "int";
  } else if constexpr (std::signed_integral<T>) {
    a.kind = FormatArg::Kind::Signed;
    a.i = value;
    a.typeName = sizeof(T) == 8 ? "int64" : "int";
  } else if constexpr (std::unsigned_integral<T>) {
    a.kind = FormatArg::Kind::Unsigned;
    a.u = value;
    a.typeName = sizeof(T) == 8 ? "uint64" : "uint";
  } else if constexpr (std::floating_point<T>) {
    a.kind = FormatArg::Kind::Float;
    a.d = value;
    a.typeName = "float64";
  } else if constexpr (std::is_pointer_v<T> &&
                       std::same_as<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
    a.s = value ? value : "";
  } else if constexpr (std::convertible_to<const T &, std::string_view>) {
    a.s = std::string(std::string_view(value));
  } else {
    static_assert(std::convertible_to<const T &, std::string_view>, "unsupported format argument");
  }
  return a;
}

/// Formats a printf-style template: %s %v %d %q %x %f %t %T %% with flags, width and
/// precision; any integer type fits %d and texts fit %s. Missing or extra arguments are
/// shown in the text rather than failing.
std::string FormatArgs(std::string_view format, const std::vector<FormatArg> &args);

/// Formats a template with its arguments; with no arguments the template is returned as it is.
template <typename... A> std::string Format(std::string_view format, const A &...args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string(format);
  } else {
    return FormatArgs(format, std::vector<FormatArg>{MakeFormatArg(args)...});
  }
}

} // namespace kiv::log
