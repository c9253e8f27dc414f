/*
 * Builds the labels that mark a station's objects and writes them as the JSON filter text each
 * engine API expects. The same label list feeds either form.
 */
#include "app/engine/rest/label_filters.h"

#include <nlohmann/json.hpp>

namespace kiv::engine {

std::vector<std::string> StationLabels(const std::string &partOfTag, const std::string &extraTag) {
  std::vector<std::string> labels = {"norvane.kiv.part-of=" + partOfTag};
  if (!extraTag.empty()) {
    labels.push_back(extraTag);
  }
  return labels;
}

std::string LabelFilterSet(const std::vector<std::string> &labels) {
  nlohmann::json set = nlohmann::json::object();
  // Labels become object keys, so a duplicate collapses into one entry; no labels at all give
  // {"label":{}}.
  for (const auto &label : labels) {
    set[label] = true;
  }
  return nlohmann::json{{"label", set}}.dump();
}

std::string LabelFilterList(const std::vector<std::string> &labels) {
  return nlohmann::json{{"label", labels}}.dump();
}

} // namespace kiv::engine
