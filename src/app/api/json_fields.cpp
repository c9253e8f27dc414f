/*
 * Reads typed members out of parsed JSON and builds the agent counts for sending. ParseJson
 * produces the tree, FindMember locates a member, and the Read functions check its type before
 * they write to the caller's variable. Absent and null members count as success, so the caller's
 * initial value acts as the default.
 */
#include "app/api/json_fields.h"

#include <strings.h>

namespace kiv::api {

namespace {
// The sizes are compared first, because the views need not end in a zero byte and the comparison
// reads exactly that many characters.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string TypeName(const Json &v) {
  return v.type_name();
}

// The result is false in every case, so that a reader can return this call directly.
bool WrongType(std::string_view name, const Json &v, const char *want, std::string *why) {
  if (why != nullptr) {
    *why =
        "cannot read member " + std::string(name) + ": expected " + want + ", found " + TypeName(v);
  }
  return false;
}
} // namespace

// For "token" in {"Token":1,"token":2} the exact second member wins; without an exact match the
// first in input order does. The pointer refers into the object and lasts only as long as it is
// unchanged.
const Json *FindMember(const Json &object, std::string_view name) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto exact = object.find(std::string(name));
  if (exact != object.end()) {
    return &*exact;
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (SameIgnoringCase(it.key(), name)) {
      return &it.value();
    }
  }
  return nullptr;
}

bool ReadText(const Json &object, std::string_view name, std::string &out, std::string *why) {
  const Json *v = FindMember(object, name);
  if (v == nullptr || v->is_null()) {
    return true;
  }
  if (!v->is_string()) {
    return WrongType(name, *v, "a string", why);
  }
  out = v->get<std::string>();
  return true;
}

bool ReadBool(const Json &object, std::string_view name, bool &out, std::string *why) {
  const Json *v = FindMember(object, name);
  if (v == nullptr || v->is_null()) {
    return true;
  }
  if (!v->is_boolean()) {
    return WrongType(name, *v, "a boolean", why);
  }
  out = v->get<bool>();
  return true;
}

bool ReadInt(const Json &object, std::string_view name, int64_t &out, std::string *why) {
  const Json *v = FindMember(object, name);
  if (v == nullptr || v->is_null()) {
    return true;
  }
  // Decided by how the number is written: 3 is accepted, 3.0 is a floating-point value and is
  // refused.
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  return WrongType(name, *v, "an integer", why);
}

bool ReadAgents(const Json &object, config::StationInstallationAgents &agents, std::string *why) {
  if (!object.is_object()) {
    return WrongType("agents", object, "an object", why);
  }
  // Stops at the first wrong type; counts read before it are already stored in the caller's
  // object.
  return ReadInt(object, "ccagent", agents.ccagent, why) &&
         ReadInt(object, "fpm", agents.fpm, why) &&
         ReadInt(object, "jmeter2", agents.jmeter2, why) &&
         ReadInt(object, "jmeter4", agents.jmeter4, why) &&
         ReadInt(object, "jmeter5", agents.jmeter5, why) &&
         ReadInt(object, "webdriver", agents.webdriver, why) &&
         ReadInt(object, "tls", agents.tls, why) &&
         ReadInt(object, "websocket", agents.websocket, why);
}

Json AgentsJson(const config::StationInstallationAgents &a) {
  Json j = Json::object();
  j["ccagent"] = a.ccagent;
  j["fpm"] = a.fpm;
  j["jmeter2"] = a.jmeter2;
  j["jmeter4"] = a.jmeter4;
  j["jmeter5"] = a.jmeter5;
  j["webdriver"] = a.webdriver;
  j["tls"] = a.tls;
  j["websocket"] = a.websocket;
  return j;
}

bool ParseJson(std::string_view text, Json &out, std::string *why) {
  // Runs on the raw text, before a tree is built from it. The output is marked discarded, just as
  // after a failed parse.
  if (!text::JsonDepthWithin(text)) {
    out = Json(Json::value_t::discarded);
    if (why != nullptr) {
      *why = text::JsonTooDeepReason();
    }
    return false;
  }
  // With exceptions switched off, bad input yields a discarded value instead of a throw.
  out = Json::parse(text, nullptr, false);
  if (out.is_discarded()) {
    if (why != nullptr) {
      // The detailed reason needs the throwing parser; it runs only on the failure path.
      try {
        Json detailed = Json::parse(text);
        (void)detailed;
        *why = "invalid JSON";
      } catch (const std::exception &e) {
        *why = e.what();
      }
    }
    return false;
  }
  return true;
}

} // namespace kiv::api
