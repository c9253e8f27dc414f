#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::api {

/// One HTTP request as the control-plane clients build it.
struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body; // nothing sends no body at all
  /// Time left for this request (the caller's deadline); the client's own limit also applies.
  std::optional<std::chrono::nanoseconds> deadline;
};

/// What came back when a response arrived.
struct HttpResponse {
  long status = 0;
  std::string statusText; // "201 Created": code, blank, reason phrase
  std::string body;
};

/// The result of sending: a response, or a transport failure.
struct HttpOutcome {
  bool responded = false;
  bool timedOut = false; // the failure was a time limit or deadline
  std::string error;     // the failure's text when not responded
  /// Set when the status line arrived and the body then broke off (a reset, a short body, a
  /// time limit): the server has handled the request, so it must not go out again.
  std::string bodyError;
  HttpResponse response;
};

/// Where the trusted roots for the server certificate come from.
enum class TrustRoots { Platform, Pem };

/// How a client is built: limits, proxy, trust and client certificate.
struct HttpClientSettings {
  std::chrono::nanoseconds timeout{0}; // connect timeout and overall limit; zero fails at once
  std::string proxyUrl;                // empty: no proxy at all, the environment is ignored
  bool proxyCredentials = false;       // send proxyUsername/proxyPassword to the proxy
  std::string proxyUsername;
  std::string proxyPassword;
  TrustRoots roots = TrustRoots::Platform;
  std::string rootsPem;      // the only trusted roots when roots is Pem
  std::string clientCertPem; // client certificate with its chain; empty sends none
  std::string clientKeyPem;
};

/// Sends HTTP requests; the seam between the control-plane clients and the network.
class HttpClient {
public:
  virtual ~HttpClient() = default;
  /// Sends one request on a connection of its own and never follows a redirect.
  virtual HttpOutcome Send(const HttpRequest &request) = 0;
};

/// Builds a client from settings; tests replace it to see the settings and fake the network.
using HttpClientFactory = std::function<std::unique_ptr<HttpClient>(const HttpClientSettings &)>;

/// Returns a client that uses libcurl.
std::unique_ptr<HttpClient> MakeCurlClient(const HttpClientSettings &settings);

/// Returns true when the text parses as a URL (used for the proxy setting).
bool ParsesAsUrl(const std::string &text, std::string *why);

} // namespace kiv::api
