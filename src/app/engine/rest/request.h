#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/engine/context.h"

namespace kiv::engine {

/// One request to an engine's REST API; the path is below the client's version prefix.
struct ApiRequest {
  std::string method = "GET";
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body; // sent as JSON when not empty
  /// A body of `bodySize` bytes sent instead, read piece by piece (image archives do not fit in
  /// memory): fills up to n bytes and returns how many, 0 at the end, -1 on failure.
  std::function<long(char *, size_t)> bodyReader;
  uint64_t bodySize = 0;
  std::string bodyReaderType = "application/x-tar";
  /// Receives a successful response's body piece by piece instead of collecting it.
  std::function<void(std::string_view)> onData;
};

/// What came back from one request.
struct ApiResponse {
  bool ok = false;           // the engine answered with a status below 400
  long status = 0;           // HTTP status, 0 when the engine was not reached
  bool contextEnded = false; // the caller's context ended before the answer was complete
  std::string body;          // the collected body (also an error answer's body)
  std::string error;         // the failure as text, empty when ok
  std::map<std::string, std::string> headers; // response headers, names in lower case
};

/// Speaks one engine's REST API; shared by every thread of the backend.
class EngineApi {
public:
  virtual ~EngineApi() = default;
  /// Sends the request under the context and waits for the whole answer.
  virtual ApiResponse Do(const Context &ctx, const ApiRequest &request) = 0;
  /// Returns the API version the client speaks (the negotiated one once a request was made).
  virtual std::string ClientVersion() = 0;
};

} // namespace kiv::engine
