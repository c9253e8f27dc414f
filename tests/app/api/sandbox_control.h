#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "app/api/http_client.h"

namespace kiv::testing {

/// Endpoints and throwaway logins of the sandbox's control-plane stand-ins and proxy.
inline constexpr const char *kStationApiUrl = "https://127.0.0.1:9443/v3";
inline constexpr const char *kTokenEntranceUrl = "https://127.0.0.1:9601";
inline constexpr const char *kCertEntranceUrl = "https://127.0.0.1:9602";
inline constexpr const char *kClosedPortUrl = "https://127.0.0.1:9699";
inline constexpr const char *kProxyUrl = "http://127.0.0.1:9680";
inline constexpr const char *kProxyUser = "kiv-proxy";
inline constexpr const char *kProxyPassword = "sandbox-proxy-password";

/// Talks to the stand-ins' plain-HTTP control port.
class StandIns {
public:
  /// Puts every stand-in back to its initial state.
  static void Reset() { Post("/reset", "{}"); }
  /// Replaces top-level parts of the state (faults, stations, oneTimeTokens, locations, latest).
  static void Set(const nlohmann::json &parts) { Post("/state", parts.dump()); }
  /// Returns the whole state, with the requests the stand-ins saw.
  static nlohmann::json State() {
    auto out =
        Client()->Send({"GET", "http://127.0.0.1:9690/state", {}, std::nullopt, std::nullopt});
    return out.responded ? nlohmann::json::parse(out.response.body, nullptr, false)
                         : nlohmann::json();
  }

private:
  static std::unique_ptr<kiv::api::HttpClient> Client() {
    kiv::api::HttpClientSettings s;
    s.timeout = std::chrono::seconds(10);
    return kiv::api::MakeCurlClient(s);
  }
  static void Post(const std::string &path, const std::string &body) {
    Client()->Send({"POST",
                    "http://127.0.0.1:9690" + path,
                    {{"Content-Type", "application/json"}},
                    body,
                    std::nullopt});
  }
};

} // namespace kiv::testing
