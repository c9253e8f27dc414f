/*
 * Builds the templates' tree by encoding the configuration to JSON text, parsing that back and
 * laying its members over the host facts. A failed dump or parse is logged and gives an empty
 * object.
 */
#include "app/config/config_map.h"

#include <exception>

#include "app/config/json_codec.h"
#include "app/log/logger.h"
#include "app/text/json.h"

namespace kiv::config {
namespace {

// The tree goes through JSON text, where every number reads back as floating point.
void NumbersToFloat(nlohmann::json &node) {
  if (node.is_number_integer()) {
    node = node.get<double>();
  } else if (node.is_structured()) {
    for (auto &child : node) {
      NumbersToFloat(child);
    }
  }
}

} // namespace

nlohmann::json GetConfigMap(const Configuration &cfg) {
  nlohmann::json tree = nlohmann::json::object();
  nlohmann::json record;
  try {
    record = nlohmann::json::parse(text::DumpJson(EncodeJson(cfg), false));
  } catch (const std::exception &) {
    log::Get().Error("cannot dump configuration");
    return tree;
  }
  // Set on the tree and not on the record, so the conversion below leaves the CPU count an
  // integer: 8 stays 8, not 8.0.
  tree["osHostName"] = cfg.osHostName;
  tree["osNumCpu"] = cfg.osNumCpu;
  if (!record.is_object()) {
    log::Get().Error("cannot convert configuration to map");
    return tree;
  }
  NumbersToFloat(record);
  for (auto &[key, value] : record.items()) {
    tree[key] = std::move(value);
  }
  return tree;
}

} // namespace kiv::config
