#pragma once

#include <string>

#include "app/engine/rest/request.h"

namespace kiv::engine {

/// Where an engine's REST API is reached and how it is named in connection failures.
struct ApiEndpoint {
  std::string host;       // the engine address as given, e.g. unix:///var/run/docker.sock
  std::string unixSocket; // socket path for unix:// hosts, else empty
  std::string baseUrl;    // scheme, authority and base path of every request URL
  bool tls = false;
  std::string caFile;   // trust roots for the engine's certificate; empty uses the system's
  std::string certFile; // client certificate, empty for none
  std::string keyFile;
};

/// Sends one request with a transfer handle of its own (so requests from several threads run at
/// the same time) to the endpoint, below `prefix`. `service` names the engine in connection
/// failures ("cannot connect to the <service> at <host>: ...").
ApiResponse SendApiRequest(const ApiEndpoint &endpoint, const std::string &service,
                           const Context &ctx, const ApiRequest &request,
                           const std::string &prefix);

} // namespace kiv::engine
