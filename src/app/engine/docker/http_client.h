#pragma once

#include <mutex>
#include <string>

#include "app/engine/docker/client_options.h"
#include "app/engine/rest/request.h"

namespace kiv::engine {

/// The highest Docker Engine API version this client speaks.
inline constexpr const char *kMaxDockerApiVersion = "1.44";

/// Returns the lower of two dotted API versions.
std::string LowerApiVersion(const std::string &a, const std::string &b);

/// Docker Engine API client over libcurl; one transfer handle per request, so requests from
/// several threads run at the same time.
class DockerHttpClient : public EngineApi {
public:
  explicit DockerHttpClient(DockerClientOptions options);

  ApiResponse Do(const Context &ctx, const ApiRequest &request) override;
  std::string ClientVersion() override;

private:
  /// Pings the daemon once (until a ping succeeds) and settles the version spoken.
  void Negotiate(const Context &ctx);
  ApiResponse Send(const Context &ctx, const ApiRequest &request, const std::string &prefix);

  DockerClientOptions options_;
  std::mutex mutex_;
  std::string version_;
  bool settled_ = false;
};

} // namespace kiv::engine
