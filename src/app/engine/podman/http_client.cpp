/*
 * Talks to the libpod service over its Unix socket. Connect has to succeed before Do is used,
 * since it stores the announced version that Do builds into each path.
 */
#include "app/engine/podman/http_client.h"

#include "app/text/versions.h"

namespace kiv::engine {

PodmanHttpClient::PodmanHttpClient(const std::string &socketPath) {
  endpoint_.host = "unix://" + socketPath;
  endpoint_.unixSocket = socketPath;
  endpoint_.baseUrl = "http://d";
}

bool PodmanHttpClient::Connect(const Context &ctx, std::string *why) {
  ApiRequest ping;
  ping.path = "/_ping";
  // The prefix is empty because the version is not known before this answer.
  auto r = SendApiRequest(endpoint_, "podman service", ctx, ping, "");
  if (!r.ok) {
    *why = r.error;
    return false;
  }
  auto it = r.headers.find("libpod-api-version");
  if (it == r.headers.end() || it->second.empty()) {
    // A Docker engine answers the same ping, without the libpod header.
    *why = "the service at " + endpoint_.host + " names no libpod API version";
    return false;
  }
  text::Version service;
  text::Version oldest;
  std::string reason;
  text::ParseVersion(kMinLibpodApiVersion, &oldest, &reason);
  // Text that is no version is refused like an old one: "3.4.4" fails against "4.0.0", "4.9.3"
  // passes.
  if (!text::ParseVersion(it->second, &service, &reason) ||
      text::CompareVersion(service, oldest) < 0) {
    *why = "server API version is too old. Client \"" + std::string(kMinLibpodApiVersion) +
           "\" server \"" + it->second + "\"";
    return false;
  }
  version_ = it->second;
  return true;
}

ApiResponse PodmanHttpClient::Do(const Context &ctx, const ApiRequest &request) {
  // With version 4.9.3, /images/json becomes /v4.9.3/libpod/images/json.
  return SendApiRequest(endpoint_, "podman service", ctx, request, "/v" + version_ + "/libpod");
}

std::string PodmanHttpClient::ClientVersion() {
  return version_;
}

} // namespace kiv::engine
