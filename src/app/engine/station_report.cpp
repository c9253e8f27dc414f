#include "app/engine/station_report.h"

#include <nlohmann/json.hpp>

#include "app/engine/rest/calls.h"
#include "app/engine/rest/json.h"
#include "app/log/logger.h"

namespace kiv::engine {

using nlohmann::json;

namespace {

std::string ContainerName(const json &c) {
  std::string name;
  if (const json *names = Member(c, "Names");
      names && names->is_array() && !names->empty() && (*names)[0].is_string()) {
    name = (*names)[0].get<std::string>();
  } else {
    name = StringMember(c, "Id");
  }
  // Docker lists names as paths below the engine ("/kiv_redis"), libpod does not.
  if (name.starts_with('/')) {
    name.erase(0, 1);
  }
  return name;
}

} // namespace

StationReport ReadStationContainers(EngineApi &api, const Context &ctx, const ApiRequest &listing,
                                    std::vector<std::pair<std::string, std::string>> versions) {
  StationReport report;
  report.versions = std::move(versions);
  json list;
  std::string why;
  if (!ReadApiJson(api, ctx, listing, &list, &why) || !list.is_array()) {
    log::Get().Error("cannot get list of containers: %s", why.empty() ? "unexpected answer" : why);
    return report;
  }
  for (const auto &c : list) {
    if (!c.is_object()) {
      continue;
    }
    ContainerReport one;
    one.id = StringMember(c, "Id");
    one.name = ContainerName(c);
    one.image = StringMember(c, "Image");
    one.state = StringMember(c, "State");
    if (const json *labels = Member(c, "Labels")) {
      one.component = StringMember(*labels, "norvane.kiv.component");
    }
    // The listing has neither the health nor the restart count; the container's own page has.
    ApiRequest inspect;
    inspect.path = "/containers/" + StringMember(c, "Id") + "/json";
    json details;
    std::string inspectWhy;
    if (!ReadApiJson(api, ctx, inspect, &details, &inspectWhy) || !details.is_object()) {
      log::Get().Error("cannot inspect container %s: %s", one.name,
                       inspectWhy.empty() ? "unexpected answer" : inspectWhy);
      return report;
    }
    if (const json *restarts = Member(details, "RestartCount");
        restarts && restarts->is_number_integer()) {
      one.restarts = restarts->get<int64_t>();
    }
    one.imageId = StringMember(details, "Image");
    if (const json *config = Member(details, "Config")) {
      one.reference = StringMember(*config, "Image");
    }
    if (const json *state = Member(details, "State")) {
      // The listing was read a moment earlier: the container's own page tells the state that
      // goes with its exit code and start time.
      if (std::string status = StringMember(*state, "Status"); !status.empty()) {
        one.state = status;
      }
      one.startedAt = StringMember(*state, "StartedAt");
      if (const json *code = Member(*state, "ExitCode"); code && code->is_number_integer()) {
        one.exitCode = code->get<int64_t>();
      }
      // Podman before 5 called the health "Healthcheck".
      const json *health = Member(*state, "Health");
      if (!health) {
        health = Member(*state, "Healthcheck");
      }
      if (health) {
        one.health = StringMember(*health, "Status");
      }
    }
    report.containers.push_back(std::move(one));
  }
  report.ok = true;
  return report;
}

} // namespace kiv::engine
