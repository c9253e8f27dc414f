#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::compose {

class Value;

/// A list of values.
using List = std::vector<Value>;

/// A mapping from text keys to values that keeps the order in which keys were added.
class Mapping {
public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Mapping();
  Mapping(std::initializer_list<Entry> entries);

  /// Returns the value under the key, or nullptr when the key is absent.
  const Value *Find(std::string_view key) const;
  /// Returns the value under the key, or nullptr when the key is absent.
  Value *Find(std::string_view key);
  /// Returns whether the key is present.
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  /// Stores the value under the key, replacing an earlier value in place or appending the key.
  Value &Set(std::string key, Value value);
  /// Removes the key; returns whether it was present.
  bool Erase(std::string_view key);
  /// Returns the keys in their order.
  std::vector<std::string> Keys() const;
  /// Returns the keys sorted by byte order.
  std::vector<std::string> SortedKeys() const;
  /// Returns the number of entries.
  size_t Size() const;
  /// Returns whether there is no entry.
  bool Empty() const;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  /// Mappings are equal when they hold the same keys with equal values, in any order.
  friend bool operator==(const Mapping &a, const Mapping &b);

private:
  std::vector<Entry> entries_;
};

/// The kinds a value can have. `Uint` holds the integers above the signed 64-bit range (up to
/// 2^64-1), which a values file may spell; every other integer is an `Int`.
enum class Kind { Null, Bool, Int, Uint, Float, Text, Seq, Map };

/// Returns a lower-case name of the kind ("null", "bool", "int", "uint", "float", "text", "list",
/// "mapping").
std::string_view KindName(Kind kind);

/// A generic tree value: null, flag, 64-bit integer, floating-point number, text, list or mapping.
class Value {
public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char *s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Mapping m) : v_(std::move(m)) {}
  /// Returns an unsigned integer value; named, so that sizes and counts never become one unasked.
  static Value Unsigned(uint64_t u) {
    Value v;
    v.v_ = u;
    return v;
  }

  /// Returns the kind of the value.
  Kind GetKind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return GetKind() == Kind::Null; }
  bool IsBool() const { return GetKind() == Kind::Bool; }
  bool IsInt() const { return GetKind() == Kind::Int; }
  bool IsUint() const { return GetKind() == Kind::Uint; }
  bool IsFloat() const { return GetKind() == Kind::Float; }
  bool IsText() const { return GetKind() == Kind::Text; }
  bool IsList() const { return GetKind() == Kind::Seq; }
  bool IsMap() const { return GetKind() == Kind::Map; }

  /// Returns the flag; only valid when IsBool.
  bool AsBool() const { return std::get<bool>(v_); }
  /// Returns the integer; only valid when IsInt.
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  /// Returns the unsigned integer; only valid when IsUint.
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  /// Returns the floating-point number; only valid when IsFloat.
  double AsFloat() const { return std::get<double>(v_); }
  /// Returns the text; only valid when IsText.
  const std::string &AsText() const { return std::get<std::string>(v_); }
  std::string &AsText() { return std::get<std::string>(v_); }
  /// Returns the list; only valid when IsList.
  const List &AsList() const { return std::get<List>(v_); }
  List &AsList() { return std::get<List>(v_); }
  /// Returns the mapping; only valid when IsMap.
  const Mapping &AsMap() const { return std::get<Mapping>(v_); }
  Mapping &AsMap() { return std::get<Mapping>(v_); }

  /// Returns the mapping when the value is one, else nullptr.
  const Mapping *GetMap() const { return std::get_if<Mapping>(&v_); }
  Mapping *GetMap() { return std::get_if<Mapping>(&v_); }
  /// Returns the text when the value is one, else nullptr.
  const std::string *GetText() const { return std::get_if<std::string>(&v_); }

  /// Returns false for false, zero, null, empty text, an empty list or an empty mapping.
  bool Truth() const;

  /// Values are equal when kind and content are equal (an integer never equals a float).
  friend bool operator==(const Value &a, const Value &b) { return a.v_ == b.v_; }

private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Mapping> v_;
};

// Defined once Value is complete: clang with libstdc++ instantiates the entry type in the class.
inline size_t Mapping::Size() const {
  return entries_.size();
}
inline bool Mapping::Empty() const {
  return entries_.empty();
}

/// Returns a readable one-line form of the value for messages and test output.
std::string Describe(const Value &value);

} // namespace kiv::compose
