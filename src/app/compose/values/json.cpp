/*
 * Converts between nlohmann JSON documents and Value trees, recursing through arrays and objects
 * in both directions. The number mode given to FromJson is passed down unchanged, so it holds for
 * the whole tree. ConfigTreeFromJson builds on the all-float mode and then turns a single
 * top-level entry back into an integer.
 */
#include "app/compose/values/json.h"

#include <cmath>

namespace kiv::compose {

Value FromJson(const nlohmann::json &json, JsonNumbers numbers) {
  switch (json.type()) {
  case nlohmann::json::value_t::null:
  case nlohmann::json::value_t::discarded:
    return Value();
  case nlohmann::json::value_t::boolean:
    return json.get<bool>();
  case nlohmann::json::value_t::number_integer:
    if (numbers == JsonNumbers::AllFloat) {
      return static_cast<double>(json.get<int64_t>());
    }
    return json.get<int64_t>();
  case nlohmann::json::value_t::number_unsigned: {
    auto u = json.get<uint64_t>();
    if (numbers == JsonNumbers::AllFloat) {
      return static_cast<double>(u);
    }
    // The JSON parser stores non-negative integers as unsigned, so an ordinary 5 arrives here and
    // must become an Int. 9223372036854775807 is still an Int; one more becomes a Uint.
    return u <= uint64_t(INT64_MAX) ? Value(static_cast<int64_t>(u)) : Value::Unsigned(u);
  }
  case nlohmann::json::value_t::number_float:
    return json.get<double>();
  case nlohmann::json::value_t::string:
    return json.get<std::string>();
  case nlohmann::json::value_t::array: {
    List list;
    list.reserve(json.size());
    for (const auto &item : json) {
      list.push_back(FromJson(item, numbers));
    }
    return list;
  }
  case nlohmann::json::value_t::object: {
    Mapping map;
    for (const auto &[key, item] : json.items()) {
      map.Set(key, FromJson(item, numbers));
    }
    return map;
  }
  case nlohmann::json::value_t::binary:
    return Value();
  }
  return Value();
}

nlohmann::json ToJson(const Value &value) {
  switch (value.GetKind()) {
  case Kind::Null:
    return nullptr;
  case Kind::Bool:
    return value.AsBool();
  case Kind::Int:
    return value.AsInt();
  case Kind::Uint:
    return value.AsUint();
  case Kind::Float:
    // JSON has no spelling for NaN or the infinities.
    if (!std::isfinite(value.AsFloat())) {
      return nullptr;
    }
    return value.AsFloat();
  case Kind::Text:
    return value.AsText();
  case Kind::Seq: {
    // A default-constructed json is null, so the explicit array keeps an empty list as []. The
    // object below is made the same way.
    nlohmann::json out = nlohmann::json::array();
    for (const auto &item : value.AsList()) {
      out.push_back(ToJson(item));
    }
    return out;
  }
  case Kind::Map: {
    nlohmann::json out = nlohmann::json::object();
    // The default nlohmann object sorts its keys, so the order of the mapping is not carried over.
    for (const auto &[key, item] : value.AsMap()) {
      out[key] = ToJson(item);
    }
    return out;
  }
  }
  return nullptr;
}

Value ConfigTreeFromJson(const nlohmann::json &json) {
  Value tree = FromJson(json, JsonNumbers::AllFloat);
  if (Mapping *top = tree.GetMap()) {
    // The all-float conversion has made any number here a float, so 8 arrives as 8.0 and is stored
    // as the integer 8. A missing entry or one of another kind is left alone.
    if (Value *cpus = top->Find("osNumCpu"); cpus != nullptr && cpus->IsFloat()) {
      *cpus = static_cast<int64_t>(cpus->AsFloat());
    }
  }
  return tree;
}

} // namespace kiv::compose
