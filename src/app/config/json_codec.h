#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "app/config/configuration.h"
#include "app/config/record_fields.h"

namespace kiv::config {

/// Returns the record's serialized members as a JSON object, in member order.
nlohmann::ordered_json EncodeJson(const Configuration &cfg);
/// Returns the saved installation record as a JSON object, in member order.
nlohmann::ordered_json EncodeJson(const Installation &installation);
/// Returns the agent counts as a JSON object, in member order.
nlohmann::ordered_json EncodeJson(const StationInstallationAgents &agents);

/// Reads JSON text into the record: names match without regard to case, unknown names are
/// ignored and members the text does not name keep their value. False with a reason on error.
bool DecodeJson(std::string_view text, Installation &installation, std::string *reason);
/// Reads JSON text into the agent counts like the installation record.
bool DecodeJson(std::string_view text, StationInstallationAgents &agents, std::string *reason);

} // namespace kiv::config
