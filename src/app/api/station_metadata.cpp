/*
 * Converts a location's metadata between JSON text and StationInstallationMetadata without losing
 * members it does not model. Decoding splits the object into raw member texts and also parses it:
 * the parsed form fills the installation details, the raw texts go to Extra. Encoding merges both
 * again, so a decode, edit and encode cycle changes only `installation`.
 */
#include "app/api/station_metadata.h"

#include "app/api/json_fields.h"
#include "app/api/raw_members.h"

namespace kiv::api {

namespace {

// Null counts as success and leaves d at its defaults, so a location with no installation yet
// still decodes.
bool ReadDetails(const Json &object, StationInstallationDetails &d, std::string *why) {
  if (object.is_null()) {
    return true;
  }
  if (!object.is_object()) {
    if (why != nullptr) {
      *why = std::string("cannot read member installation: expected an object, found ") +
             object.type_name();
    }
    return false;
  }
  if (!ReadText(object, "engine", d.engine, why) || !ReadText(object, "date", d.date, why) ||
      !ReadText(object, "osVersion", d.osVersion, why) ||
      !ReadText(object, "version", d.version, why)) {
    return false;
  }
  const Json *agents = FindMember(object, "agents");
  if (agents != nullptr && !agents->is_null()) {
    config::StationInstallationAgents counts; // counts the service leaves out read as 0
    if (!ReadAgents(*agents, counts, why)) {
      return false;
    }
    // Set only when the member is present, so "no counts" stays distinct from counts that are all
    // 0, and DetailsJson can omit the member.
    d.agents = counts;
  }
  return true;
}

Json DetailsJson(const StationInstallationDetails &d) {
  Json j = Json::object();
  j["engine"] = d.engine;
  j["date"] = d.date;
  j["osVersion"] = d.osVersion;
  j["version"] = d.version;
  if (d.agents) {
    j["agents"] = AgentsJson(*d.agents);
  }
  return j;
}

// The names the encoder writes for the known members.
std::map<std::string, std::string> KnownMembers(const StationInstallationMetadata &m) {
  return {{"installation", DumpJson(DetailsJson(m.installation))}};
}

} // namespace

bool UnmarshalMetadata(std::string_view text, StationInstallationMetadata &out, std::string *why) {
  RawMembers all;
  if (!SplitObject(text, all, why)) {
    return false;
  }
  Json parsed;
  ParseJson(text, parsed, why);
  StationInstallationMetadata m;
  if (const Json *installation = FindMember(parsed, "installation")) {
    if (!ReadDetails(*installation, m.installation, why)) {
      return false;
    }
  }
  auto known = KnownMembers(m);
  for (auto &[name, raw] : all) {
    if (known.count(name) == 0) {
      m.Extra[name] = raw;
    }
  }
  // Assigned last, so out keeps its former value after a failure.
  out = std::move(m);
  return true;
}

std::string MarshalMetadata(const StationInstallationMetadata &metadata) {
  auto members = KnownMembers(metadata);
  for (const auto &[name, raw] : metadata.Extra) {
    members.emplace(name, raw); // a known name is never overwritten
  }
  return JoinObject(RawMembers(members.begin(), members.end()));
}

} // namespace kiv::api
