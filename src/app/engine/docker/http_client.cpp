/*
 * Sends Docker API requests under a version path that is settled before use. A version fixed in
 * the options is final from construction; otherwise Do pings the daemon first and takes the lower
 * of its version and the client's maximum. The mutex guards the version and its settled flag,
 * while the requests themselves run outside it.
 */
#include "app/engine/docker/http_client.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace kiv::engine {
namespace {

// Splits into numbers so that "1.9" sorts below "1.44", which a text comparison would reverse. A
// piece that is not a number counts as 0.
std::vector<long> VersionParts(const std::string &v) {
  std::vector<long> parts;
  std::stringstream in(v);
  std::string piece;
  while (std::getline(in, piece, '.')) {
    try {
      parts.push_back(std::stol(piece));
    } catch (...) {
      parts.push_back(0);
    }
  }
  return parts;
}

} // namespace

std::string LowerApiVersion(const std::string &a, const std::string &b) {
  auto pa = VersionParts(a);
  auto pb = VersionParts(b);
  size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  return pa <= pb ? a : b;
}

DockerHttpClient::DockerHttpClient(DockerClientOptions options) : options_(std::move(options)) {
  if (!options_.version.empty()) {
    version_ = options_.version;
    settled_ = true;
  } else {
    version_ = kMaxDockerApiVersion;
  }
}

std::string DockerHttpClient::ClientVersion() {
  std::lock_guard lock(mutex_);
  return version_;
}

void DockerHttpClient::Negotiate(const Context &ctx) {
  // Held during the ping, so threads that start together wait for one result. ClientVersion takes
  // the same mutex and must not be called from here.
  std::lock_guard lock(mutex_);
  if (settled_) {
    return;
  }
  ApiRequest ping;
  ping.path = "/_ping";
  ApiResponse r = Send(ctx, ping, "");
  if (r.status == 0) {
    return; // not reached: try again before the next request
  }
  auto it = r.headers.find("api-version");
  // A daemon that names no version is an old one.
  std::string daemon = it == r.headers.end() || it->second.empty() ? "1.24" : it->second;
  version_ = LowerApiVersion(daemon, kMaxDockerApiVersion);
  settled_ = true;
}

ApiResponse DockerHttpClient::Do(const Context &ctx, const ApiRequest &request) {
  Negotiate(ctx);
  return Send(ctx, request, "/v" + ClientVersion());
}

ApiResponse DockerHttpClient::Send(const Context &ctx, const ApiRequest &request,
                                   const std::string &prefix) {
  return SendApiRequest(options_, "docker daemon", ctx, request, prefix);
}

} // namespace kiv::engine
