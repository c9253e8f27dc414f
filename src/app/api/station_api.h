#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/api/http_client.h"
#include "app/config/configuration.h"

namespace kiv::api {

/// Body of a request or the text of why it failed.
struct CallResult {
  bool ok = false;
  std::string body;
  std::string error;
};

/// Returns the host OS version as reported upstream ("N/A" when unknown).
using OsVersionFunc = std::function<std::string()>;

/// The station API client: installer version, installation data and install reports.
class Api {
public:
  Api(config::Configuration &cfg, std::unique_ptr<HttpClient> client,
      std::chrono::nanoseconds requestTimeout, OsVersionFunc osVersion);

  /// Returns the latest installer version (cached once non-empty), or empty on failure.
  std::string GetLatestInstallerVersion();
  /// Fetches the installation data and applies it, agent counts included.
  bool GetInstallationData();
  /// Switches the station to installation-in-progress and applies the returned data without agents.
  bool StartInstallation();
  /// Reports the end of an install and takes the returned token.
  bool EndInstallation(bool success);
  /// Reports the removal of the station.
  bool Uninstall();

  /// Applies a station installation body to the configuration.
  bool parseInstallationData(std::string_view body, bool useAgents);
  /// Sends one request to the station API; the query goes after "?" as it is.
  CallResult apiCall(std::string_view endpoint, const std::string &method, const std::string &query,
                     std::optional<std::string> body);

private:
  bool skipsInstallationData() const;
  std::string tokenQuery() const;

  config::Configuration &cfg_;
  std::unique_ptr<HttpClient> client_;
  std::chrono::nanoseconds requestTimeout_;
  OsVersionFunc osVersion_;
  std::string version_;
};

/// Builds the client from the configuration (proxy, platform trust, limits); logs and returns
/// nothing when the proxy URL does not parse.
std::unique_ptr<Api> PrepareApi(config::Configuration &cfg, std::chrono::nanoseconds requestTimeout,
                                const HttpClientFactory &factory, OsVersionFunc osVersion);

} // namespace kiv::api

namespace kiv::api {

/// Returns the process-wide station API client, preparing it on first use; nullptr while the
/// configuration or the client cannot be prepared (tried again on the next call).
Api *Get();

} // namespace kiv::api
