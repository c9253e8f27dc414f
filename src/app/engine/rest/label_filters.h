#pragma once

#include <string>
#include <vector>

namespace kiv::engine {

/// The labels a station object must carry: "norvane.kiv.part-of=" with the tag, and the extra
/// label when one is given.
std::vector<std::string> StationLabels(const std::string &partOfTag, const std::string &extraTag);

/// The Docker Engine API's filter form: {"label":{"k=v":true,...}}.
std::string LabelFilterSet(const std::vector<std::string> &labels);

/// The libpod API's filter form: {"label":["k=v",...]}.
std::string LabelFilterList(const std::vector<std::string> &labels);

} // namespace kiv::engine
