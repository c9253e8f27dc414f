#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/configuration.h"

namespace kiv::api {

/// What this installer last installed on a synthetics location.
struct StationInstallationDetails {
  std::string engine;
  std::string date;
  std::string osVersion;
  std::string version;
  std::optional<config::StationInstallationAgents> agents; // omitted when absent
};

/// A synthetics location's metadata: the installation details plus members kept as raw JSON.
struct StationInstallationMetadata {
  StationInstallationDetails installation;
  std::map<std::string, std::string> Extra; // member name -> raw JSON text
};

/// Decodes metadata, keeping every member other than `installation` unchanged in Extra.
bool UnmarshalMetadata(std::string_view text, StationInstallationMetadata &out, std::string *why);

/// Encodes metadata: `installation` always, then the kept members, all in name order.
std::string MarshalMetadata(const StationInstallationMetadata &metadata);

} // namespace kiv::api
