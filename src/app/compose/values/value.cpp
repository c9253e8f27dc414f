/*
 * Implements the ordered mapping and the kind-dependent operations of the value tree. A mapping is
 * a plain vector of entries searched from the front, which keeps insertion order at the price of
 * linear lookups. Set looks for the key before it appends, and equality relies on the unique keys
 * this gives. Truth, KindName and Describe each switch over the kind; Describe and equality also
 * recurse into lists and mappings.
 */
#include "app/compose/values/value.h"

#include <algorithm>
#include <charconv>

namespace kiv::compose {

Mapping::Mapping() = default;

// Goes through Set, so a repeated key keeps its first position but takes the last value: a=1, b=2,
// a=3 gives a=3, b=2.
Mapping::Mapping(std::initializer_list<Entry> entries) {
  for (const auto &e : entries) {
    Set(e.first, e.second);
  }
}

// The pointer refers into the entry vector, so adding or erasing an entry can invalidate it.
const Value *Mapping::Find(std::string_view key) const {
  for (const auto &e : entries_) {
    if (e.first == key) {
      return &e.second;
    }
  }
  return nullptr;
}

Value *Mapping::Find(std::string_view key) {
  for (auto &e : entries_) {
    if (e.first == key) {
      return &e.second;
    }
  }
  return nullptr;
}

Value &Mapping::Set(std::string key, Value value) {
  // The search has to come before the key is moved from. The returned reference lasts only until a
  // later append or erase moves the entries.
  if (Value *existing = Find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return entries_.back().second;
}

bool Mapping::Erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry &e) { return e.first == key; });
  if (it == entries_.end()) {
    return false;
  }
  // Shifts the later entries down, which keeps their order.
  entries_.erase(it);
  return true;
}

std::vector<std::string> Mapping::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto &e : entries_) {
    keys.push_back(e.first);
  }
  return keys;
}

std::vector<std::string> Mapping::SortedKeys() const {
  auto keys = Keys();
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool operator==(const Mapping &a, const Mapping &b) {
  // With equal sizes and unique keys, finding each key of a in b is enough; no second pass from b
  // to a is needed.
  if (a.Size() != b.Size()) {
    return false;
  }
  for (const auto &[key, value] : a) {
    const Value *other = b.Find(key);
    if (other == nullptr || !(*other == value)) {
      return false;
    }
  }
  return true;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
  case Kind::Null:
    return "null";
  case Kind::Bool:
    return "bool";
  case Kind::Int:
    return "int";
  case Kind::Uint:
    return "uint";
  case Kind::Float:
    return "float";
  case Kind::Text:
    return "text";
  case Kind::Seq:
    return "list";
  case Kind::Map:
    return "mapping";
  }
  return "unknown";
}

// Decides the branches of a template's if and the result of its or. Only emptiness counts for
// text, so the text "false" is true, and NaN is true because it differs from zero.
bool Value::Truth() const {
  switch (GetKind()) {
  case Kind::Null:
    return false;
  case Kind::Bool:
    return AsBool();
  case Kind::Int:
    return AsInt() != 0;
  case Kind::Uint:
    return AsUint() != 0;
  case Kind::Float:
    return AsFloat() != 0;
  case Kind::Text:
    return !AsText().empty();
  case Kind::Seq:
    return !AsList().empty();
  case Kind::Map:
    return !AsMap().Empty();
  }
  return false;
}

std::string Describe(const Value &value) {
  switch (value.GetKind()) {
  case Kind::Null:
    return "null";
  case Kind::Bool:
    return value.AsBool() ? "true" : "false";
  case Kind::Int:
    return std::to_string(value.AsInt());
  case Kind::Uint:
    // The suffixes tell apart numbers that would otherwise look the same: the float 3.0 gives
    // "3(float)" and the integer gives "3".
    return std::to_string(value.AsUint()) + "(uint)";
  case Kind::Float: {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value.AsFloat());
    return std::string(buf, r.ptr) + "(float)";
  }
  case Kind::Text:
    return "\"" + value.AsText() + "\"";
  case Kind::Seq: {
    std::string out = "[";
    for (const auto &item : value.AsList()) {
      // The opening bracket is already in out, so a size above 1 means that an earlier item was
      // written and a separator is due.
      out += (out.size() > 1 ? ", " : "") + Describe(item);
    }
    return out + "]";
  }
  case Kind::Map: {
    std::string out = "{";
    for (const auto &[key, item] : value.AsMap()) {
      out += (out.size() > 1 ? ", " : "") + key + ": " + Describe(item);
    }
    return out + "}";
  }
  }
  return "";
}

} // namespace kiv::compose
