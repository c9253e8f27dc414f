/*
 * Asks an engine for the digests that identify an image: those the local image page lists, or the
 * one the registry reports through the engine. Both functions send a GET, parse the body without
 * exceptions, and look fields up through the case-insensitive JSON helpers. Failures leave their
 * text in `why`, which is written only when nothing is returned.
 */
#include "app/engine/rest/image_digests.h"

#include <nlohmann/json.hpp>

#include "app/engine/rest/json.h"

namespace kiv::engine {

using nlohmann::json;

std::optional<std::vector<std::string>> ReadRepoDigests(EngineApi &api, const Context &ctx,
                                                        const std::string &path, std::string *why) {
  ApiRequest req;
  req.path = path;
  auto r = api.Do(ctx, req);
  // Tested before `ok`, because a 404 also clears `ok` and would otherwise be reported as a
  // failure instead of an empty list.
  if (r.status == 404) {
    return std::vector<std::string>{};
  }
  if (!r.ok) {
    *why = r.error;
    return std::nullopt;
  }
  json page = json::parse(r.body, nullptr, false);
  const json *digests = page.is_object() ? Member(page, "RepoDigests") : nullptr;
  std::vector<std::string> found;
  if (digests == nullptr || digests->is_null()) {
    return found; // built or imported locally: never pulled by digest
  }
  if (!digests->is_array()) {
    *why = "unexpected image page";
    return std::nullopt;
  }
  for (const auto &d : *digests) {
    if (d.is_string()) {
      found.push_back(d.get<std::string>());
    }
  }
  return found;
}

std::optional<std::string> ReadDistributionDigest(EngineApi &api, const Context &ctx,
                                                  const std::string &image, const std::string &auth,
                                                  std::string *why) {
  ApiRequest req;
  req.path = "/distribution/" + image + "/json";
  req.headers = {{"X-Registry-Auth", auth}};
  auto r = api.Do(ctx, req);
  if (!r.ok) {
    *why = r.error;
    return std::nullopt;
  }
  json page = json::parse(r.body, nullptr, false);
  const json *descriptor = page.is_object() ? Member(page, "Descriptor") : nullptr;
  // A missing, null or non-object descriptor and a non-string digest all become an empty text, so
  // the one check below covers them.
  std::string digest = descriptor != nullptr ? StringMember(*descriptor, "digest") : "";
  if (digest.empty()) {
    *why = "no digest in the registry's answer";
    return std::nullopt;
  }
  return digest;
}

} // namespace kiv::engine
