#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/engine_interface.h"
#include "app/engine/rest/request.h"
#include "app/log/logger.h"

namespace kiv::engine {

/// Logs one line at the given level.
void LogAt(log::Level level, const std::string &message);

/// Sends a request whose answer only tells success. On failure logs `failure` (a format taking
/// the object's name and the engine's text) at `level` and returns false.
bool CallApi(EngineApi &api, const Context &ctx, const ApiRequest &request, log::Level level,
             std::string_view failure, const std::string &name);

/// Gives a local image (by ID) the repository:tag reference; Docker and libpod take the same
/// request. Logs a failure as an error.
bool TagImageWithApi(EngineApi &api, const Context &ctx, const std::string &id,
                     const std::string &image);

/// Sends a request and reads its answer as JSON; false with the reason when the engine refused
/// or did not answer with JSON.
bool ReadApiJson(EngineApi &api, const Context &ctx, const ApiRequest &request,
                 nlohmann::json *answer, std::string *why);

/// Reads a report object (GET `path`). On failure logs `failure` (a format taking the reason) as
/// an error and returns false.
bool ReadReport(EngineApi &api, const Context &ctx, const std::string &path,
                std::string_view failure, nlohmann::json *report);

/// Turns a listing's JSON answer into names; nothing when the answer has an unexpected shape.
using NameReader = std::function<std::optional<std::vector<std::string>>(const nlohmann::json &)>;

/// Sends a listing request and reads the names from its answer. A failure is logged as
/// "cannot get list of <what>: <why>" and gives an empty list that is not ok.
NameList ListNames(EngineApi &api, const Context &ctx, const ApiRequest &request,
                   const std::string &what, const NameReader &names);

/// Reads names from an answer that is a list, with `names` applied to the list.
NameReader FromList(std::vector<std::string> (*names)(const nlohmann::json &));

} // namespace kiv::engine
