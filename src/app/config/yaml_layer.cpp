#include "app/config/yaml_layer.h"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <optional>

#include "app/config/record_fields.h"
#include "app/text/text_util.h"

namespace kiv::config {
namespace {

// Walks the record's members and takes each from the mapping node where the node names it.
class YamlReader {
public:
  YamlReader(const YAML::Node &node, std::string path) : node_(node), path_(std::move(path)) {}

  template <class T> void Member(const char *name, T &field, bool = false) {
    if (!error_.empty()) {
      return;
    }
    auto value = Find(name);
    if (!value) {
      return;
    }
    Convert(*value, field, Where(name));
  }

  template <class R> void Record(const char *name, R &record) {
    if (!error_.empty()) {
      return;
    }
    auto value = Find(name);
    if (!value || value->IsNull()) {
      return;
    }
    if constexpr (requires { record.reset(); }) {
      if (!record) {
        record = std::make_shared<typename R::element_type>();
      }
      Nested(*value, *record, Where(name));
    } else {
      Nested(*value, record, Where(name));
    }
  }

  const std::string &error() const { return error_; }

private:
  // The last key that matches wins, like a later line overriding an earlier one.
  std::optional<YAML::Node> Find(const char *name) const {
    std::optional<YAML::Node> found;
    for (const auto &kv : node_) {
      if (kv.first.IsScalar() && text::EqualFold(kv.first.Scalar(), name)) {
        found = kv.second;
      }
    }
    return found;
  }

  std::string Where(const char *name) const { return path_.empty() ? name : path_ + "." + name; }

  template <class R> void Nested(const YAML::Node &value, R &record, const std::string &where) {
    if (!value.IsMap()) {
      error_ = where + ": expected a mapping";
      return;
    }
    YamlReader inner(value, where);
    Visit(record, inner);
    error_ = inner.error_;
  }

  void Convert(const YAML::Node &value, std::string &field, const std::string &where) {
    if (value.IsNull()) {
      field.clear();
    } else if (value.IsScalar()) {
      field = value.Scalar();
    } else {
      error_ = where + ": expected a text";
    }
  }

  void Convert(const YAML::Node &value, bool &field, const std::string &where) {
    bool b = false;
    if (value.IsNull()) {
      field = false;
    } else if (value.IsScalar() && YAML::convert<bool>::decode(value, b)) {
      field = b;
    } else {
      error_ = where + ": cannot convert " + Text(value) + " to bool";
    }
  }

  void Convert(const YAML::Node &value, int64_t &field, const std::string &where) {
    int64_t i = 0;
    if (value.IsNull()) {
      field = 0;
    } else if (value.IsScalar() && YAML::convert<int64_t>::decode(value, i)) {
      field = i;
    } else {
      error_ = where + ": cannot convert " + Text(value) + " to int64";
    }
  }

  void Convert(const YAML::Node &value, std::vector<std::string> &field, const std::string &where) {
    if (value.IsNull()) {
      field.clear();
      return;
    }
    if (!value.IsSequence()) {
      error_ = where + ": expected a list";
      return;
    }
    std::vector<std::string> list;
    for (const auto &item : value) {
      if (!item.IsScalar()) {
        error_ = where + ": expected a list of texts";
        return;
      }
      list.push_back(item.Scalar());
    }
    field = std::move(list);
  }

  static std::string Text(const YAML::Node &value) {
    return value.IsScalar() ? "\"" + value.Scalar() + "\"" : "a non-scalar value";
  }

  YAML::Node node_;
  std::string path_;
  std::string error_;
};

} // namespace

bool ApplyYaml(Configuration &cfg, std::string_view text, std::string *reason) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsDefined() || root.IsNull()) {
      return true;
    }
    if (!root.IsMap()) {
      *reason = "the document is not a mapping";
      return false;
    }
    Configuration copy = cfg;
    // Records held by reference must not be shared with the original while they change.
    if (copy.docker.versions) {
      copy.docker.versions = std::make_shared<EngineVersions>(*copy.docker.versions);
    }
    if (copy.podman.versions) {
      copy.podman.versions = std::make_shared<EngineVersions>(*copy.podman.versions);
    }
    YamlReader reader(root, "");
    Visit(copy, reader);
    if (!reader.error().empty()) {
      *reason = reader.error();
      return false;
    }
    cfg = std::move(copy);
    return true;
  } catch (const std::exception &e) {
    *reason = e.what();
    return false;
  }
}

} // namespace kiv::config
