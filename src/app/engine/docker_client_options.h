#pragma once

#include <functional>
#include <string>

namespace kiv::engine {

/// Where and how the Docker Engine API is reached.
struct DockerClientOptions {
  std::string host;       // the daemon address as given, e.g. unix:///var/run/docker.sock
  std::string unixSocket; // socket path for unix:// hosts, else empty
  std::string baseUrl;    // scheme, authority and base path of every request URL
  std::string version;    // fixed API version; empty negotiates with the daemon
  bool tls = false;
  std::string caFile;   // trust roots for the daemon's certificate; empty uses the system's
  std::string certFile; // client certificate, empty for none
  std::string keyFile;
};

/// The daemon address used when DOCKER_HOST is not set.
inline constexpr const char *kDefaultDockerHost = "unix:///var/run/docker.sock";

/// Reads DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH and DOCKER_TLS_VERIFY through getenv.
bool DockerClientOptionsFromEnv(const std::function<std::string(const char *)> &getenv,
                                DockerClientOptions *options, std::string *reason);

} // namespace kiv::engine
