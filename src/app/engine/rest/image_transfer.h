#pragma once

// Moving images between an engine and an archive file through the engine's REST API; the
// backends differ only in the requests.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/engine_interface.h"
#include "app/engine/rest/request.h"

namespace kiv::engine {

/// Receives the archive piece by piece; false when a piece could not be written.
using ArchiveSink = std::function<bool(std::string_view)>;

/// Sends an export request and hands the archive to `sink`; the failure text, nothing when the
/// whole archive arrived and was taken.
std::optional<std::string> SaveWithApi(EngineApi &api, const Context &ctx, ApiRequest request,
                                       const ArchiveSink &sink);

/// Sends a load request with `size` bytes of `body` and reads the engine's answer, which may be
/// a stream of progress messages; the failure text, nothing when the engine loaded the archive.
std::optional<std::string> LoadWithApi(EngineApi &api, const Context &ctx, ApiRequest request,
                                       const BodyReader &body, uint64_t size);

/// Reads an image's inspection and returns its ID as "sha256:<hex>"; nothing, with the reason,
/// when the image cannot be inspected.
std::optional<std::string> ImageIdWithApi(EngineApi &api, const Context &ctx,
                                          const std::string &path, std::string *why);

} // namespace kiv::engine
