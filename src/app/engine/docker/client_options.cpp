/*
 * Turns the Docker environment variables into the endpoint that the HTTP client connects to. The
 * order matters: the certificate directory decides on TLS first, then the host's scheme may switch
 * TLS off (unix) or on (https), and only then can the default port and the URL scheme be chosen.
 * The result is built in a local value and copied out at the very end, so on failure the caller's
 * options stay untouched and only the reason is set.
 */
#include "app/engine/docker/client_options.h"

namespace kiv::engine {
namespace {

bool IsVersionText(const std::string &v) {
  if (v.empty() || v.front() == '.' || v.back() == '.') {
    return false;
  }
  for (char c : v) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

} // namespace

bool DockerClientOptionsFromEnv(const std::function<std::string(const char *)> &getenv,
                                DockerClientOptions *options, std::string *reason) {
  DockerClientOptions o;
  o.host = getenv("DOCKER_HOST");
  if (o.host.empty()) {
    o.host = kDefaultDockerHost;
  }
  std::string certPath = getenv("DOCKER_CERT_PATH");
  // Any non-empty value switches verification on, even "0".
  bool verify = !getenv("DOCKER_TLS_VERIFY").empty();
  if (verify && certPath.empty()) {
    std::string home = getenv("HOME");
    certPath = (home.empty() ? std::string("/root") : home) + "/.docker";
  }
  // A certificate directory means TLS. The daemon's certificate is always checked: an
  // unverified peer would hand the registry credentials to whoever answers.
  o.tls = verify || !certPath.empty();
  if (o.tls) {
    o.caFile = certPath + "/ca.pem";
    o.certFile = certPath + "/cert.pem";
    o.keyFile = certPath + "/key.pem";
  }

  // For a tcp host given as `host/api/` without TLS, the authority is `host`, the base path is cut
  // to `/api`, and the base URL ends in `host:2375/api`.
  auto sep = o.host.find("://");
  if (sep == std::string::npos) {
    *reason = "unable to parse docker host `" + o.host + "`";
    return false;
  }
  std::string proto = o.host.substr(0, sep);
  std::string addr = o.host.substr(sep + 3);
  if (proto == "unix") {
    if (addr.empty()) {
      *reason = "unable to parse docker host `" + o.host + "`";
      return false;
    }
    o.unixSocket = addr;
    o.baseUrl = "http://localhost";
    // A certificate directory may have set this above, but the socket is spoken to in plain HTTP.
    o.tls = false;
  } else if (proto == "tcp" || proto == "http" || proto == "https") {
    auto slash = addr.find('/');
    std::string authority = addr.substr(0, slash);
    std::string basePath = slash == std::string::npos ? "" : addr.substr(slash);
    while (!basePath.empty() && basePath.back() == '/') {
      basePath.pop_back();
    }
    if (authority.empty()) {
      *reason = "unable to parse docker host `" + o.host + "`";
      return false;
    }
    if (proto == "https") {
      o.tls = true;
    }
    // An IPv6 literal in brackets has colons of its own, so only a colon right after the closing
    // bracket marks a port.
    bool hasPort = authority.front() == '[' ? authority.find("]:") != std::string::npos
                                            : authority.find(':') != std::string::npos;
    if (!hasPort) {
      authority += o.tls ? ":2376" : ":2375";
    }
    o.baseUrl = std::string(o.tls ? "https://" : "http://") + authority + basePath;
  } else {
    *reason = "protocol not available: " + proto;
    return false;
  }

  o.version = getenv("DOCKER_API_VERSION");
  if (!o.version.empty()) {
    // Accepts "v1.44" as "1.44"; the request prefix adds its own "v" later.
    if (o.version.front() == 'v') {
      o.version.erase(0, 1);
    }
    if (!IsVersionText(o.version)) {
      *reason = "invalid DOCKER_API_VERSION `" + getenv("DOCKER_API_VERSION") + "`";
      return false;
    }
  }
  *options = o;
  return true;
}

} // namespace kiv::engine
