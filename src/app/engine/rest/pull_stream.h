#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/engine/rest/request.h"

namespace kiv::engine {

/// Reads the JSON progress messages of an image pull, in pieces as they arrive, and keeps
/// the first error message among them.
class PullStreamReader {
public:
  /// Takes the next piece of the stream.
  void Feed(std::string_view piece);
  /// Returns the first error of the stream, or of its unreadable rest, once the stream ended.
  std::optional<std::string> Finish();

private:
  void TakeMessage(const std::string &text);

  std::string pending_;
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  std::optional<std::string> firstError_;
};

/// Sends a pull request and reads its progress stream to the end; returns the refusal of the
/// request or the first error of the stream, nothing when the image was pulled.
std::optional<std::string> PullWithProgress(EngineApi &api, const Context &ctx, ApiRequest request);

} // namespace kiv::engine
