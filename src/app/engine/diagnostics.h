#pragma once

// What a support bundle asks of an engine: its own report and the end of a container's output.
// Both engines answer with the same shapes, so one reader serves both backends.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/engine/rest/request.h"

namespace kiv::engine {

/// Returns the payloads of an engine log stream whose frames carry an 8-byte header (stream,
/// three zero bytes, big-endian length), in order; nothing when the bytes are not such frames.
std::optional<std::string> DemultiplexLogStream(std::string_view body);

/// Reads the engine's info page and returns it as indented JSON; nothing, with the reason, when
/// the engine does not answer with a JSON object. Logs nothing.
std::optional<std::string> ReadEngineInfo(EngineApi &api, const Context &ctx, std::string *why);

/// Most bytes of a container's output that `ReadContainerLogTail` keeps (the end).
inline constexpr size_t kLogTailLimit = 1u << 20;

/// Reads the last `lines` lines of a container's standard output and error. `framed` says
/// whether the engine frames the stream (`DemultiplexLogStream`); a stream that turns out not to
/// be framed is returned as it came. Only the last `kLogTailLimit` bytes are kept, however long
/// the lines are. Nothing, with the reason, on failure. Logs nothing.
std::optional<std::string> ReadContainerLogTail(EngineApi &api, const Context &ctx,
                                                const std::string &container, int lines,
                                                bool framed, std::string *why);

} // namespace kiv::engine
