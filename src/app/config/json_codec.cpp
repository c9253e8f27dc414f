/*
 * Converts configuration records to and from JSON by passing one of two visitors to the shared
 * Visit functions: a writer that fills an ordered object, or a reader that looks up each visited
 * name in a parsed one. Decoding checks the nesting depth, parses the text, reads into a copy of
 * the record and moves that copy back only when the reader reports no error. The reader keeps its
 * first error and skips the members visited after it, so the reason names the earliest problem in
 * visiting order.
 */
#include "app/config/json_codec.h"

#include <algorithm>
#include <exception>

#include "app/text/json.h"
#include "app/text/text_util.h"

namespace kiv::config {
namespace {

using Json = nlohmann::ordered_json;

class JsonWriter {
public:
  // The slot becomes an object at once, so a record that visits no members is written as {} and
  // not as null.
  explicit JsonWriter(Json &out) : out_(out) { out_ = Json::object(); }

  template <class T> void Member(const char *name, T &field, bool omitEmpty = false) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (omitEmpty && field.empty()) {
        return;
      }
    }
    out_[name] = field;
  }

  template <class R> void Record(const char *name, R &record) {
    // A new name is appended, which is how the order of calls in Visit becomes the order in the
    // JSON. `slot` points into the parent's member storage, so nothing may be added to the parent
    // until the inner writer is done.
    Json &slot = out_[name];
    // The presence of reset() tells a smart pointer from a plain record at compile time; only the
    // pointer form can be written as null.
    if constexpr (requires { record.reset(); }) {
      if (!record) {
        slot = nullptr;
        return;
      }
      JsonWriter inner(slot);
      Visit(*record, inner);
    } else {
      JsonWriter inner(slot);
      Visit(record, inner);
    }
  }

private:
  Json &out_;
};

const char *TypeName(const Json &v) {
  switch (v.type()) {
  case Json::value_t::object:
    return "object";
  case Json::value_t::array:
    return "array";
  case Json::value_t::string:
    return "string";
  case Json::value_t::boolean:
    return "bool";
  case Json::value_t::null:
    return "null";
  default:
    return "number";
  }
}

class JsonReader {
public:
  JsonReader(const Json &object, std::string path) : object_(object), path_(std::move(path)) {}

  template <class T> void Member(const char *name, T &field, bool = false) {
    const Json *value = Find(name);
    // A missing name leaves the field as it was. A null does the same for strings, bools and
    // integers, but empties a list.
    if (value == nullptr || !error_.empty()) {
      return;
    }
    Convert(*value, field, Where(name));
  }

  template <class R> void Record(const char *name, R &record) {
    const Json *value = Find(name);
    if (value == nullptr || value->is_null() || !error_.empty()) {
      return;
    }
    if (!value->is_object()) {
      Mismatch(*value, Where(name), "object");
      return;
    }
    if constexpr (requires { record.reset(); }) {
      if (!record) {
        // A null pointer gets a record only once the JSON holds an object for it, so an absent or
        // null member leaves it null.
        record = std::make_shared<typename R::element_type>();
      }
      Nested(*value, *record, Where(name));
    } else {
      Nested(*value, record, Where(name));
    }
  }

  const std::string &error() const { return error_; }

private:
  // Every key that matches is applied in turn, so the last one wins.
  const Json *Find(const char *name) const {
    const Json *found = nullptr;
    for (const auto &item : object_.items()) {
      if (text::EqualFold(item.key(), name)) {
        found = &item.value();
      }
    }
    return found;
  }

  // Nested readers receive this result as their path, so an error deep in the record reads
  // "network.proxy.url" and not just "url".
  std::string Where(const char *name) const { return path_.empty() ? name : path_ + "." + name; }

  void Mismatch(const Json &value, const std::string &where, const char *want) {
    error_ = std::string("cannot unmarshal ") + TypeName(value) + " into field " + where +
             " of type " + want;
  }

  template <class R> void Nested(const Json &value, R &record, const std::string &where) {
    JsonReader inner(value, where);
    Visit(record, inner);
    error_ = inner.error_;
  }

  void Convert(const Json &value, std::string &field, const std::string &where) {
    if (value.is_null()) {
      return;
    }
    if (!value.is_string()) {
      return Mismatch(value, where, "string");
    }
    field = value.get<std::string>();
  }

  void Convert(const Json &value, bool &field, const std::string &where) {
    if (value.is_null()) {
      return;
    }
    if (!value.is_boolean()) {
      return Mismatch(value, where, "bool");
    }
    field = value.get<bool>();
  }

  void Convert(const Json &value, int64_t &field, const std::string &where) {
    if (value.is_null()) {
      return;
    }
    // The parser stores negative integers as signed and the others as unsigned, so each kind has
    // its own branch. 9223372036854775807 still fits; 9223372036854775808 is refused, and so are
    // 1.5 and 1e3, which are parsed as floating point.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      field = value.get<int64_t>();
      return;
    }
    if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      field = static_cast<int64_t>(value.get<uint64_t>());
      return;
    }
    if (value.is_number()) {
      error_ =
          "cannot unmarshal number " + value.dump() + " into field " + where + " of type int64";
      return;
    }
    Mismatch(value, where, "int64");
  }

  void Convert(const Json &value, std::vector<std::string> &field, const std::string &where) {
    if (value.is_null()) {
      field.clear();
      return;
    }
    if (!value.is_array()) {
      return Mismatch(value, where, "[]string");
    }
    // Collected apart from the field, so a bad item leaves the old list in place. A null item is
    // an error here, although a null list is not.
    std::vector<std::string> list;
    for (const auto &item : value) {
      if (!item.is_string()) {
        return Mismatch(item, where, "string");
      }
      list.push_back(item.get<std::string>());
    }
    field = std::move(list);
  }

  // Borrowed, not copied: the parsed document must outlive the reader.
  const Json &object_;
  std::string path_;
  std::string error_;
};

template <class R> Json Encode(const R &record) {
  Json out;
  JsonWriter writer(out);
  // Visit takes mutable references because the reader assigns through them; the writer only reads,
  // so casting const away changes nothing.
  Visit(const_cast<R &>(record), writer);
  return out;
}

// The library's message quotes the bytes it read last, and in a saved installation those can be
// a secret cut off by a torn write: the reason keeps where it broke and what was wrong, never the
// bytes.
std::string ParseFailure(std::string_view text, const nlohmann::json::parse_error &e) {
  std::string what = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag and its own position.
  if (auto tag = what.find("] ");
      !what.empty() && what.front() == '[' && tag != std::string::npos) {
    what.erase(0, tag + 2);
  }
  if (auto colon = what.find(": ");
      what.rfind("parse error", 0) == 0 && colon != std::string::npos) {
    what.erase(0, colon + 2);
  }
  // Everything after "last read" is input, "; expected ..." included, which the bytes can imitate.
  if (auto read = what.find("; last read: "); read != std::string::npos) {
    what.erase(read);
  }
  const size_t end = std::min<size_t>(e.byte, text.size());
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i + 1 < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  const size_t column = end > lineStart ? end - lineStart : 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
}

template <class R>
bool Decode(std::string_view text, R &record, const char *what, std::string *reason) {
  if (!text::JsonDepthWithin(text)) {
    *reason = text::JsonTooDeepReason();
    return false;
  }
  Json root;
  try {
    root = Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error &e) {
    *reason = ParseFailure(text, e);
    return false;
  } catch (const std::exception &) {
    *reason = "not a JSON document";
    return false;
  }
  // A document that is just null counts as success and changes nothing, as null does for a nested
  // record.
  if (root.is_null()) {
    return true;
  }
  if (!root.is_object()) {
    *reason = std::string("cannot unmarshal ") + TypeName(root) + " into the " + what;
    return false;
  }
  // Starting from the present values is what lets members the text does not name keep them.
  R copy = record;
  JsonReader reader(root, "");
  Visit(copy, reader);
  if (!reader.error().empty()) {
    *reason = reader.error();
    return false;
  }
  record = std::move(copy);
  return true;
}

} // namespace

Json EncodeJson(const Configuration &cfg) {
  return Encode(cfg);
}
Json EncodeJson(const Installation &installation) {
  return Encode(installation);
}
Json EncodeJson(const StationInstallationAgents &agents) {
  return Encode(agents);
}

bool DecodeJson(std::string_view text, Installation &installation, std::string *reason) {
  return Decode(text, installation, "installation record", reason);
}

bool DecodeJson(std::string_view text, StationInstallationAgents &agents, std::string *reason) {
  return Decode(text, agents, "agents record", reason);
}

} // namespace kiv::config
