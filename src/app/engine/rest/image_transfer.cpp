#include "app/engine/rest/image_transfer.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "app/engine/rest/calls.h"
#include "app/engine/rest/json.h"
#include "app/engine/rest/pull_stream.h"

namespace kiv::engine {

std::optional<std::string> SaveWithApi(EngineApi &api, const Context &ctx, ApiRequest request,
                                       const ArchiveSink &sink) {
  bool written = true;
  request.onData = [&](std::string_view piece) {
    // After a failed write the rest is only drained: the archive is lost anyway.
    written = written && sink(piece);
  };
  auto r = api.Do(ctx, request);
  if (!r.ok) {
    return r.error;
  }
  if (!written) {
    return std::string("the archive could not be written");
  }
  return std::nullopt;
}

std::optional<std::string> LoadWithApi(EngineApi &api, const Context &ctx, ApiRequest request,
                                       const BodyReader &body, uint64_t size) {
  request.method = "POST";
  request.bodyReader = body;
  request.bodySize = size;
  // Docker answers with a stream of progress messages that may end in an error; Podman with one
  // report. Both read as a pull's stream of JSON objects.
  return PullWithProgress(api, ctx, std::move(request));
}

std::optional<std::string> ImageIdWithApi(EngineApi &api, const Context &ctx,
                                          const std::string &path, std::string *why) {
  ApiRequest req;
  req.path = path;
  nlohmann::json answer;
  if (!ReadApiJson(api, ctx, req, &answer, why)) {
    return std::nullopt;
  }
  std::string id = StringMember(answer, "Id");
  if (id.empty()) {
    *why = "the engine reported no image ID";
    return std::nullopt;
  }
  // libpod reports the bare hex digest.
  return id.starts_with("sha256:") ? id : "sha256:" + id;
}

} // namespace kiv::engine
