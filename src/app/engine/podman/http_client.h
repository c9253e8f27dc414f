#pragma once

#include <string>

#include "app/engine/rest/request.h"
#include "app/engine/rest/transport.h"

namespace kiv::engine {

/// The socket of Podman's system service.
inline constexpr const char *kPodmanSocket = "/run/podman/podman.sock";

/// The oldest libpod API whose requests and options this client uses.
inline constexpr const char *kMinLibpodApiVersion = "4.0.0";

/// libpod REST client over the service's Unix socket. Every request goes below the prefix
/// "/v<version>/libpod" with the version the service announced when the client connected; each
/// request has a transfer handle of its own, so pulls from several threads run side by side.
class PodmanHttpClient : public EngineApi {
public:
  explicit PodmanHttpClient(const std::string &socketPath);

  /// Pings the service and takes its libpod API version; false with the reason when the service
  /// does not answer, is no libpod service or is older than this client.
  bool Connect(const Context &ctx, std::string *why);
  ApiResponse Do(const Context &ctx, const ApiRequest &request) override;
  /// Returns the service's libpod API version (empty before `Connect` succeeded).
  std::string ClientVersion() override;

private:
  ApiEndpoint endpoint_;
  std::string version_; // written once by Connect, before the client is shared
};

} // namespace kiv::engine
