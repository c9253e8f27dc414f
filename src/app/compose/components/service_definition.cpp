/*
 * Converts between a compose service node and the typed record that the rest of the program edits.
 * Reading takes image, deploy, labels, volumes and dns into fields and puts each other key
 * unchanged into Extra, so that writing can give it back. Readers return false with the reason in
 * error, and the caller's record is replaced only when the whole node was readable.
 */
#include "app/compose/components/service_definition.h"

#include "app/compose/template/template.h"

namespace kiv::compose {
namespace {

// Scalars are taken as their text, like a YAML reader filling a text field.
bool ScalarText(const Value &v, const std::string &key, std::string &out, std::string &error) {
  // Null becomes empty text and succeeds; lists and mappings are refused, with the key named in
  // the error.
  switch (v.GetKind()) {
  case Kind::Null:
    out.clear();
    return true;
  case Kind::Text:
  case Kind::Bool:
  case Kind::Int:
  case Kind::Uint:
  case Kind::Float:
    out = TemplateText(v);
    return true;
  default:
    error = "cannot read a " + std::string(KindName(v.GetKind())) + " into the text of " + key;
    return false;
  }
}

// Null gives an empty list, but a single scalar is not promoted to a list of one. On a bad item
// the output keeps the items read so far, which does no harm because the caller drops its record.
bool TextList(const Value &v, const std::string &key, std::vector<std::string> &out,
              std::string &error) {
  out.clear();
  if (v.IsNull()) {
    return true;
  }
  if (!v.IsList()) {
    error = "cannot read a " + std::string(KindName(v.GetKind())) + " into the list " + key;
    return false;
  }
  for (const auto &item : v.AsList()) {
    std::string text;
    if (!ScalarText(item, key, text, error)) {
      return false;
    }
    out.push_back(std::move(text));
  }
  return true;
}

bool ReadDeploy(const Value &v, ServiceDeployDefinition &out, std::string &error) {
  if (v.IsNull()) {
    return true;
  }
  if (!v.IsMap()) {
    error = "cannot read a " + std::string(KindName(v.GetKind())) + " into deploy";
    return false;
  }
  for (const auto &[key, item] : v.AsMap()) {
    if (key != "replicas") {
      // Stricter than GetReplicasValue, which parses text: here "2" as text is an error. Null
      // leaves the field as it was.
      out.Extra.Set(key, item);
    } else if (item.IsInt()) {
      out.Replicas = item.AsInt();
    } else if (!item.IsNull()) {
      error = "cannot read " + Describe(item) + " into the integer deploy.replicas";
      return false;
    }
  }
  return true;
}

} // namespace

bool ReadServiceDefinition(const Value &node, ServiceDefinition &out, std::string &error) {
  // Filled in place of out, so that an early return leaves the caller's record untouched.
  ServiceDefinition def;
  if (node.IsNull()) {
    out = std::move(def);
    return true;
  }
  if (!node.IsMap()) {
    error = "cannot read a " + std::string(KindName(node.GetKind())) + " into a service";
    return false;
  }
  for (const auto &[key, item] : node.AsMap()) {
    if (key == "image") {
      if (!ScalarText(item, key, def.Image, error)) {
        return false;
      }
    } else if (key == "deploy") {
      // The record must exist before ReadDeploy can fill it. It is dropped again for a null node,
      // so "deploy:" without content reads as absent, while an empty mapping stays present and is
      // written back as one.
      def.Deploy.emplace();
      if (!ReadDeploy(item, *def.Deploy, error)) {
        return false;
      }
      if (item.IsNull()) {
        def.Deploy.reset();
      }
    } else if (key == "labels") {
      // Only the mapping form is read; a list of "key=value" texts is an error.
      if (!item.IsNull() && !item.IsMap()) {
        error = "cannot read a " + std::string(KindName(item.GetKind())) + " into labels";
        return false;
      }
      if (item.IsMap()) {
        for (const auto &[label, value] : item.AsMap()) {
          std::string text;
          if (!ScalarText(value, "labels." + label, text, error)) {
            return false;
          }
          def.Labels.Set(label, text);
        }
      }
    } else if (key == "volumes") {
      if (!TextList(item, key, def.Volumes, error)) {
        return false;
      }
    } else if (key == "dns") {
      if (!TextList(item, key, def.Dns, error)) {
        return false;
      }
    } else {
      def.Extra.Set(key, item);
    }
  }
  out = std::move(def);
  return true;
}

// Image and labels are written even when empty, whereas empty volumes and dns are left out. Keys
// come out in a fixed order, not in that of the template, with the extras last.
Value ServiceDefinitionToValue(const ServiceDefinition &d) {
  Mapping m;
  m.Set("image", d.Image);
  if (d.Deploy) {
    Mapping deploy;
    if (d.Deploy->Replicas != 0) {
      deploy.Set("replicas", d.Deploy->Replicas);
    }
    for (const auto &[key, item] : d.Deploy->Extra) {
      deploy.Set(key, item);
    }
    m.Set("deploy", std::move(deploy));
  }
  m.Set("labels", d.Labels);
  auto texts = [](const std::vector<std::string> &list) {
    List out;
    for (const auto &s : list) {
      out.emplace_back(s);
    }
    return out;
  };
  if (!d.Volumes.empty()) {
    m.Set("volumes", texts(d.Volumes));
  }
  if (!d.Dns.empty()) {
    m.Set("dns", texts(d.Dns));
  }
  for (const auto &[key, item] : d.Extra) {
    // The typed fields win over an extra of the same name. Reading never puts such a name into
    // Extra, so a clash can only come from code that fills Extra itself.
    if (!m.Contains(key)) {
      m.Set(key, item);
    }
  }
  return m;
}

} // namespace kiv::compose
