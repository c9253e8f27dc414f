#pragma once

#include <functional>
#include <string>

#include "app/engine/rest/transport.h"

namespace kiv::engine {

/// Where and how the Docker Engine API is reached.
struct DockerClientOptions : ApiEndpoint {
  std::string version; // fixed API version; empty negotiates with the daemon
};

/// The daemon address used when DOCKER_HOST is not set.
inline constexpr const char *kDefaultDockerHost = "unix:///var/run/docker.sock";

/// Reads DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH and DOCKER_TLS_VERIFY through getenv.
bool DockerClientOptionsFromEnv(const std::function<std::string(const char *)> &getenv,
                                DockerClientOptions *options, std::string *reason);

} // namespace kiv::engine
