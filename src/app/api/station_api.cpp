/*
 * Talks to the KIV API about one station: reads the latest version, fetches installation data, and
 * reports the start, end and removal of an installation. Each operation goes through apiCall,
 * which builds the URL, sends the request and reduces the outcome to a body or an error text.
 * Replies are decoded into a local struct before token, tunnel, engine and agent counts enter the
 * shared configuration. The token stored from one reply identifies the station in the next
 * request, so the calls depend on the configuration left by earlier ones.
 */
#include "app/api/station_api.h"

#include "app/api/client_settings.h"
#include "app/api/json_fields.h"
#include "app/build/version.h"
#include "app/log/logger.h"

namespace kiv::api {

Api::Api(config::Configuration &cfg, std::unique_ptr<HttpClient> client,
         std::chrono::nanoseconds requestTimeout, OsVersionFunc osVersion)
    : cfg_(cfg), client_(std::move(client)), requestTimeout_(requestTimeout),
      osVersion_(std::move(osVersion)) {}

std::unique_ptr<Api> PrepareApi(config::Configuration &cfg, std::chrono::nanoseconds requestTimeout,
                                const HttpClientFactory &factory, OsVersionFunc osVersion) {
  HttpClientSettings settings;
  // A negative limit becomes zero, which the curl client answers with an immediate timeout.
  settings.timeout = requestTimeout > std::chrono::nanoseconds::zero()
                         ? requestTimeout
                         : std::chrono::nanoseconds::zero();
  settings.roots = TrustRoots::Platform;
  // A bad proxy URL yields no client at all, rather than one that connects without the proxy.
  if (!ApplyProxySettings(cfg, settings)) {
    return nullptr;
  }
  return std::make_unique<Api>(cfg, factory(settings), settings.timeout, std::move(osVersion));
}

// Errors are returned as text and not logged here, so each caller logs them with its own context.
CallResult Api::apiCall(std::string_view endpoint, const std::string &method,
                        const std::string &query, std::optional<std::string> body) {
  CallResult r;
  HttpRequest request;
  std::string why;
  if (!JoinUrl(cfg_.kiv.apiUrl, endpoint, request.url, &why)) {
    r.error = log::Format("cannot create KIV API url: %s", why);
    return r;
  }
  if (!query.empty()) {
    // The query is appended as it stands, so callers must encode its values first, as tokenQuery
    // does.
    request.url += "?" + query;
  }
  request.method = method;
  request.body = std::move(body);
  request.deadline = requestTimeout_;
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"X-Request-Timeout", WholeSeconds(requestTimeout_)}};
  HttpOutcome out = client_->Send(request);
  std::string via = cfg_.network.proxy.url.empty() ? "" : " via proxy";
  // No status arrived, so the message tells a timeout from other failures and mentions a
  // configured proxy.
  if (!out.responded) {
    r.error = out.timedOut ? log::Format("request to KIV API%s timed out: %s", via, out.error)
                           : log::Format("request to KIV API%s failed: %s", via, out.error);
    return r;
  }
  switch (out.response.status) {
  // Both statuses are reported as a token problem, whatever the body says and even if it broke
  // off.
  case 403:
  case 404:
    r.error = "invalid or expired token";
    return r;
  case 200:
  case 204:
    // A success status alone is not enough: with a cut-off body the call fails, although the
    // server has handled the request.
    if (!out.bodyError.empty()) {
      r.error = log::Format("cannot read the http body: %s", out.bodyError);
      return r;
    }
    r.ok = true;
    r.body = std::move(out.response.body);
    return r;
  // Other statuses end here, including redirects and successes such as "201 Created".
  default:
    r.error = log::Format("request to KIV API failed with status: %s", out.response.statusText);
    return r;
  }
}

std::string Api::tokenQuery() const {
  return "token=" + PercentEncode(cfg_.station.token);
}

// True for public stations and for types without the kiv flag; the installation calls then report
// success without a request.
bool Api::skipsInstallationData() const {
  return cfg_.type.isPublic || !cfg_.type.kiv;
}

std::string Api::GetLatestInstallerVersion() {
  // Only a non-empty version is remembered, so a failed lookup is tried again on the next call.
  if (!version_.empty()) {
    return version_;
  }
  CallResult r = apiCall("/stations/latest", "GET", "", std::nullopt);
  if (!r.ok) {
    log::Get().Warn("cannot read the latest version: %s", r.error);
    return "";
  }
  Json body;
  std::string why;
  std::string version;
  std::string installer;
  // Both members must have the right type, though only the version is kept.
  if (!ParseJson(r.body, body, &why) || !body.is_object() ||
      !ReadText(body, "version", version, &why) || !ReadText(body, "installer", installer, &why)) {
    // A reason is still missing only when the text parsed but was not an object.
    if (why.empty()) {
      why = std::string("expected a JSON object, found ") + body.type_name();
    }
    log::Get().Error("cannot parse the API version response: %s", why);
    return "";
  }
  version_ = version;
  return version_;
}

bool Api::GetInstallationData() {
  if (skipsInstallationData()) {
    return true;
  }
  log::Get().Info("getting installation data from the API");
  CallResult r = apiCall("/stations/get-install", "GET", tokenQuery(), std::string());
  if (!r.ok) {
    log::Get().Error("cannot get the installation data: %s", r.error);
    return false;
  }
  // Takes over the agent counts from the reply, unlike StartInstallation, which leaves the
  // configured counts alone.
  return parseInstallationData(r.body, true);
}

bool Api::StartInstallation() {
  if (skipsInstallationData()) {
    return true;
  }
  log::Get().Info("starting installation and switching the station to the installation-in-progress "
                  "mode using the API");
  CallResult r = apiCall("/stations/start-install", "POST", tokenQuery(), std::string());
  if (!r.ok) {
    log::Get().Error("cannot start the installation: %s", r.error);
    return false;
  }
  return parseInstallationData(r.body, false);
}

namespace {

struct StationInstallation {
  std::string secret;
  std::string token;
  std::string tunnelId;
  std::string installerMetadata;
  std::string engine;
  config::StationInstallationAgents agents;
};

// The reason pointer must not be null, since it is written without a check. Missing members leave
// the struct's values unchanged.
bool DecodeStationInstallation(std::string_view text, StationInstallation &s, std::string *why) {
  Json body;
  if (!ParseJson(text, body, why)) {
    return false;
  }
  if (!body.is_object()) {
    *why = std::string("expected a JSON object, found ") + body.type_name();
    return false;
  }
  if (!ReadText(body, "secret", s.secret, why) || !ReadText(body, "token", s.token, why) ||
      !ReadText(body, "tunnelId", s.tunnelId, why) ||
      !ReadText(body, "installerMetadata", s.installerMetadata, why) ||
      !ReadText(body, "engine", s.engine, why)) {
    return false;
  }
  const Json *agents = FindMember(body, "agents");
  // Missing or null agents are accepted; another value must be an object with integer counts.
  return agents == nullptr || agents->is_null() || ReadAgents(*agents, s.agents, why);
}

// The metadata arrives as JSON text inside a JSON string, so it needs a second parse of its own.
bool DecodeInstallerMetadata(std::string_view text, config::StationMetadata &m, std::string *why) {
  Json body;
  if (!ParseJson(text, body, why)) {
    return false;
  }
  if (!body.is_object()) {
    *why = std::string("expected a JSON object, found ") + body.type_name();
    return false;
  }
  return ReadBool(body, "autoScale", m.autoScale, why) &&
         ReadBool(body, "autoBalance", m.autoBalance, why) &&
         ReadBool(body, "autoUpdate", m.autoUpdate, why) && ReadBool(body, "proxy", m.proxy, why) &&
         ReadText(body, "proxySource", m.proxySource, why) &&
         ReadBool(body, "monitoring", m.monitoring, why) &&
         ReadBool(body, "observability", m.observability, why) &&
         ReadBool(body, "logs", m.logs, why) &&
         ReadBool(body, "secretStorage", m.secretStorage, why) &&
         ReadBool(body, "activate", m.activate, why);
}

} // namespace

bool Api::parseInstallationData(std::string_view body, bool useAgents) {
  StationInstallation s;
  s.agents.Empty(); // counts the API leaves out read as "not set"
  std::string why;
  // Decoding into the local struct means that a malformed reply changes nothing in the
  // configuration.
  if (!DecodeStationInstallation(body, s, &why)) {
    log::Get().Error("cannot parse the installation data: %s", why);
    return false;
  }
  // A new object, so no flag from an earlier reply survives; members missing from the metadata
  // keep their defaults.
  cfg_.station.metadata = std::make_shared<config::StationMetadata>();
  if (!s.installerMetadata.empty() &&
      !DecodeInstallerMetadata(s.installerMetadata, *cfg_.station.metadata, &why)) {
    log::Get().Error("cannot parse the installation metadata: %s", why);
    return false;
  }
  // From here on tokenQuery sends the new token. Token and tunnel stay stored even if the engine
  // check below fails.
  cfg_.station.token = s.token;
  cfg_.station.tunnelId = s.tunnelId;
  // An engine already configured takes precedence. With none set, the reply's engine is adopted
  // and passes the next check; with "a" set and "b" in the reply, the call fails.
  if (!s.engine.empty() && cfg_.type.engine.empty()) {
    cfg_.type.engine = s.engine;
  }
  if (!s.engine.empty() && s.engine != cfg_.type.engine) {
    log::Get().Error("this station should be using engine '%s'", s.engine);
    return false;
  }
  if (useAgents) {
    cfg_.station.agents = s.agents;
  }
  return true;
}

bool Api::EndInstallation(bool success) {
  if (skipsInstallationData()) {
    return true;
  }
  // A failed installation is never activated, even when the configuration asks for it.
  bool activate = success && cfg_.Activate;
  log::Get().Info("finishing installation and switching the station to the %s mode using the API",
                  activate ? "active" : "maintenance");
  Json result = Json::object();
  result["success"] = success;
  result["activate"] = activate;
  result["statistics"] = false;
  // An empty function is allowed and reports "N/A".
  result["osVersion"] = osVersion_ ? osVersion_() : std::string("N/A");
  result["version"] = build::GetInfo().Version;
  result["message"] = "";
  result["agents"] = AgentsJson(cfg_.station.agents);
  CallResult r = apiCall("/stations/end-install", "POST", tokenQuery(), DumpJson(result));
  if (!r.ok) {
    log::Get().Error("cannot end the installation: %s", r.error);
    return false;
  }
  StationInstallation s;
  std::string why;
  if (!DecodeStationInstallation(r.body, s, &why)) {
    log::Get().Error("cannot parse the API end installation response: %s", why);
    return false;
  }
  // Only the token is taken from this reply; the other decoded members are ignored.
  cfg_.station.token = s.token;
  return true;
}

bool Api::Uninstall() {
  // Skips only public stations, so types without the kiv flag still send this request, unlike in
  // the installation calls.
  if (cfg_.type.isPublic) {
    return true;
  }
  log::Get().Info(
      "finishing installation and switching the station to the planned mode using the API");
  // Success depends on the status and a completely read body; the content of the reply is not
  // examined.
  CallResult r = apiCall("/stations/uninstall", "POST", tokenQuery(), std::nullopt);
  if (!r.ok) {
    log::Get().Error("cannot uninstall the station: %s", r.error);
    return false;
  }
  return true;
}

} // namespace kiv::api
