#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/api/http_client.h"
#include "app/api/station_api.h"
#include "app/api/station_metadata.h"
#include "app/config/configuration.h"
#include "backoff/exponential.h"
#include "backoff/retry.h"

namespace kiv::api {

/// The entrance a request goes to.
enum class SyntheticsApiAuthType { Cert = 0, Token = 1 };

/// The station's location at the certificate entrance.
struct Location {
  int64_t version = 0;
  std::string name;
  StationInstallationMetadata metadata;
};

/// The identity service's answer to a certificate request; empty after a failure.
struct IdentityCsrResponse {
  std::string si_id;
  std::string svid_cert_pem;
  std::string svid_chain_pem;
  std::string gateway_trust_bundle_pem;
  std::string svid_not_after;
};

/// Time and waiting used by the retries; tests put a fake clock and timer here.
struct RetryParts {
  backoff::Clock *clock = nullptr;                            // nullptr: the system clock
  std::function<std::unique_ptr<backoff::Timer>()> makeTimer; // empty: a real timer
  backoff::RandomBits random;                                 // empty: system randomness
};

/// Query parameters: name -> values, written sorted by name.
using QueryParams = std::map<std::string, std::vector<std::string>>;

/// The synthetics API client with its token entrance and its certificate entrance.
class SyntheticsApi {
public:
  SyntheticsApi(config::Configuration &cfg, std::chrono::nanoseconds requestTimeout,
                HttpClientFactory factory, RetryParts retry, OsVersionFunc osVersion);

  /// Builds the token client; false with the reason logged.
  bool prepareTokenClient();
  /// Builds the certificate client once from the identity files.
  bool PrepareHttpClient();
  /// The sanity probe: reads the location when the station has its identity.
  bool Sanity();
  /// Reads the location and keeps it.
  bool GetLocation();
  /// Returns whether a location is kept.
  bool HasLocation() const { return location_.has_value(); }
  /// Returns the kept location, when there is one.
  const std::optional<Location> &KeptLocation() const { return location_; }
  /// Takes the agent counts from the location's installation details.
  bool GetInstallationData();
  /// Writes the installation details into the location's metadata.
  bool EndInstallation(bool success);
  /// Asks the identity service to sign the request with the one-time token.
  IdentityCsrResponse CsrRequest(const std::string &csrPem);

  /// One call with retries of transport failures within the call's deadline.
  CallResult apiCall(SyntheticsApiAuthType auth, const std::string &endpoint,
                     const QueryParams *params, const std::string &method,
                     std::optional<std::string> body);
  /// Returns the client settings of an entrance, or nothing with the reason logged.
  std::optional<HttpClientSettings> getTransport(SyntheticsApiAuthType auth);

private:
  std::string locationPath() const;
  bool hasIdentity() const;

  config::Configuration &cfg_;
  std::chrono::nanoseconds requestTimeout_;
  HttpClientFactory factory_;
  RetryParts retry_;
  OsVersionFunc osVersion_;
  std::unique_ptr<HttpClient> tokenClient_;
  std::unique_ptr<HttpClient> certClient_;
  std::optional<Location> location_;
};

/// Makes the client (`GetSyntheticsApi` steps): the token client, and the certificate client when
/// all identity files exist; nothing when either cannot be built.
std::unique_ptr<SyntheticsApi> CreateSyntheticsApi(config::Configuration &cfg,
                                                   std::chrono::nanoseconds requestTimeout,
                                                   HttpClientFactory factory, RetryParts retry,
                                                   OsVersionFunc osVersion);

/// Returns the report date: UTC "2006-01-02 15:04:05.999999999 +0000 UTC" without trailing zeros.
std::string ReportDate(std::chrono::system_clock::time_point t);

/// Encodes query parameters in form encoding, names sorted.
std::string EncodeQuery(const QueryParams &params);

} // namespace kiv::api

namespace kiv::api {

/// Returns the process-wide synthetics API client, creating it on first use; nullptr while it
/// cannot be created (tried again on the next call).
SyntheticsApi *GetSyntheticsApi();

} // namespace kiv::api
