#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/engine/rest/request.h"

namespace kiv::engine {

/// Reads the registry digests of an image's inspect page at `path` (Docker and libpod name the
/// member alike): an empty list when the engine has no such image; nothing, with the reason,
/// when the page cannot be read.
std::optional<std::vector<std::string>> ReadRepoDigests(EngineApi &api, const Context &ctx,
                                                        const std::string &path, std::string *why);

/// Reads the digest of the descriptor a Docker engine fetched from the registry for `image`,
/// authenticated by the X-Registry-Auth value `auth`; nothing, with the reason, when the engine
/// or the registry does not tell.
std::optional<std::string> ReadDistributionDigest(EngineApi &api, const Context &ctx,
                                                  const std::string &image, const std::string &auth,
                                                  std::string *why);

} // namespace kiv::engine
