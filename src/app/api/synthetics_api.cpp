/*
 * Talks to the synthetics service through two HTTP clients: one for the one-time-token entrance,
 * used to get an identity certificate signed, and one that presents that certificate and reads or
 * patches the station's location. Requests of both go through apiCall, which retries transport
 * failures and turns the outcome into a CallResult. GetLocation keeps the decoded location in
 * location_; GetInstallationData and EndInstallation reuse it and fetch it only when none is kept.
 * A client must be prepared before its entrance is called, otherwise apiCall fails without sending
 * anything.
 */
#include "app/api/synthetics_api.h"

#include <ctime>

#include "app/api/client_settings.h"
#include "app/api/json_fields.h"
#include "app/api/raw_members.h"
#include "app/api/tls_material.h"
#include "app/build/version.h"
#include "app/config/files.h"
#include "app/config/installation_paths.h"
#include "app/config/persistence.h"
#include "app/host/paths.h"
#include "app/log/logger.h"

namespace kiv::api {

using namespace std::chrono_literals;

namespace {

const char *kLocationCollection = "/station/api/v1/location";
const char *kSvidEndpoint = "/synthetics/identity/api/v1/bootstrap/svid";

// Works on bytes, so a multi-byte character becomes one escape per byte; "a b/c" becomes
// "a+b%2Fc". The unsigned char keeps bytes above 127 from giving a negative index into hex.
std::string QueryEscape(const std::string &text) {
  std::string out;
  static const char *hex = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Reads the same text twice: parsed for version and name, split for the raw metadata text. The
// result is built in a local and moved out at the end, so a failure leaves out untouched.
bool DecodeLocation(std::string_view text, Location &out, std::string *why) {
  Json body;
  if (!ParseJson(text, body, why)) {
    return false;
  }
  if (!body.is_object()) {
    *why = std::string("expected a JSON object, found ") + body.type_name();
    return false;
  }
  Location l;
  if (!ReadInt(body, "version", l.version, why) || !ReadText(body, "name", l.name, why)) {
    return false;
  }
  RawMembers members;
  SplitObject(text, members, why);
  const Json *metadata = FindMember(body, "metadata");
  if (metadata != nullptr && !metadata->is_null()) {
    // The raw text keeps the members this installer does not know exactly as the service wrote
    // them.
    std::string raw;
    for (const auto &[name, value] : members) {
      // Wrapping the name in a one-member object applies FindMember's own name matching here too,
      // so the raw text is found by the same rule as the parsed member above. If several names
      // match, the last one wins.
      if (FindMember(Json{{name, nullptr}}, "metadata") != nullptr) {
        raw = value;
      }
    }
    if (!UnmarshalMetadata(raw, l.metadata, why)) {
      return false;
    }
  }
  out = std::move(l);
  return true;
}

// Three times the request timeout, held at the largest duration rather than overflowing.
std::chrono::nanoseconds RetryLimit(std::chrono::nanoseconds requestTimeout) {
  constexpr auto kMax = std::chrono::nanoseconds::max();
  // Comparing with a third of the maximum avoids doing the multiplication that could overflow: 20
  // s gives 60 s, while anything above kMax / 3 gives kMax.
  return requestTimeout > kMax / 3 ? kMax : 3 * requestTimeout;
}

} // namespace

// A name with several values is repeated: a -> {1, 2} gives "a=1&a=2". A name with an empty list
// writes nothing.
std::string EncodeQuery(const QueryParams &params) {
  std::string out;
  for (const auto &[name, values] : params) {
    for (const auto &v : values) {
      if (!out.empty()) {
        out += '&';
      }
      out += QueryEscape(name) + "=" + QueryEscape(v);
    }
  }
  return out;
}

std::string ReportDate(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. Half a second
  // before the epoch gives secs 0 and frac -500000000, which becomes secs -1 and frac 500000000,
  // that is 23:59:59.5 on the day before.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char digits[16];
    // Padding to nine digits keeps the leading zeros that give the fraction its place: 5000000 ns
    // becomes "005000000" and, once trimmed, ".005". A whole second gets no fraction at all.
    std::snprintf(digits, sizeof digits, "%09ld", frac);
    std::string f = digits;
    while (!f.empty() && f.back() == '0') {
      f.pop_back();
    }
    out += "." + f;
  }
  return out + " +0000 UTC";
}

SyntheticsApi::SyntheticsApi(config::Configuration &cfg, std::chrono::nanoseconds requestTimeout,
                             HttpClientFactory factory, RetryParts retry, OsVersionFunc osVersion)
    : cfg_(cfg), requestTimeout_(requestTimeout), factory_(std::move(factory)),
      retry_(std::move(retry)), osVersion_(std::move(osVersion)) {
  // Fills the gaps left by the caller, so apiCall can use the clock and the timer maker without
  // checking them.
  if (retry_.clock == nullptr) {
    retry_.clock = &backoff::SystemClock();
  }
  if (!retry_.makeTimer) {
    retry_.makeTimer = [] { return std::make_unique<backoff::DefaultTimer>(); };
  }
}

// Both entrances share the timeout and proxy settings. The token entrance returns early with only
// trust roots, replaced when a CA bundle is configured; the certificate entrance needs a usable CA
// bundle, both identity files, a key that fits the certificate and an end date not yet passed.
std::optional<HttpClientSettings> SyntheticsApi::getTransport(SyntheticsApiAuthType auth) {
  auto &logger = log::Get();
  HttpClientSettings s;
  s.timeout = requestTimeout_ > 0ns ? requestTimeout_ : 0ns;
  if (!ApplyProxySettings(cfg_, s)) {
    return std::nullopt;
  }
  if (auth == SyntheticsApiAuthType::Token) {
    if (!cfg_.synthetics.apiCaBundle.empty()) {
      logger.Debug("using custom CA bundle to access the identity service with one-time-token");
      s.rootsPem = UsablePemCertificates(cfg_.synthetics.apiCaBundle);
      // A configured bundle with no usable certificate is an error rather than a silent return to
      // the default roots.
      if (s.rootsPem.empty()) {
        logger.Error("cannot parse the synthetics API CA bundle");
        return std::nullopt;
      }
      s.roots = TrustRoots::Pem;
    }
    return s;
  }
  // Only the certificates that parse: a broken block would make the TLS library refuse them all.
  s.rootsPem = UsablePemCertificates(config::GetTrustedCaBundle(cfg_));
  if (s.rootsPem.empty()) {
    logger.Error("cannot parse the synthetics API CA bundle");
    return std::nullopt;
  }
  s.roots = TrustRoots::Pem;
  std::string why;
  // The identity directory belongs to the application user: its files are read without
  // following a link and handed to the TLS library from memory, never by a name that user chose.
  for (auto [name, pem] : {std::pair{&cfg_.identity.cert, &s.clientCertPem},
                           std::pair{&cfg_.identity.key, &s.clientKeyPem}}) {
    host::OwnedRead read = config::ReadIdentityFile(cfg_, *name);
    if (read.status != host::OwnedRead::Status::Ok) {
      logger.Error("cannot load client certificate: %s", read.why);
      return std::nullopt;
    }
    *pem = std::move(read.content);
  }
  // Checked before any connection is made, so a mismatched pair gives a clear log line here
  // instead of a failed handshake later.
  if (!CheckKeyPair(s.clientCertPem, s.clientKeyPem, &why)) {
    logger.Error("cannot load client certificate: %s", why);
    return std::nullopt;
  }
  std::time_t notAfter = 0;
  if (!FirstCertificateNotAfter(s.clientCertPem, notAfter)) {
    logger.Error("cannot parse the client certificate");
    return std::nullopt;
  }
  if (std::time(nullptr) > notAfter) {
    logger.Error("client certificate expired on %s. You need to remove directory %s, generate a "
                 "new one-time token "
                 "and run the installer again with -o token",
                 Rfc3339(notAfter), config::InstallationFile(cfg_, cfg_.identity.path));
    return std::nullopt;
  }
  return s;
}

// Each successful call replaces the token client; after a failure the former one, if there is one,
// stays.
bool SyntheticsApi::prepareTokenClient() {
  auto settings = getTransport(SyntheticsApiAuthType::Token);
  if (!settings) {
    return false;
  }
  tokenClient_ = factory_(*settings);
  return true;
}

bool SyntheticsApi::PrepareHttpClient() {
  // An existing client is kept, so identity files changed after the first success have no effect
  // on this object.
  if (certClient_) {
    return true;
  }
  auto settings = getTransport(SyntheticsApiAuthType::Cert);
  if (!settings) {
    return false;
  }
  certClient_ = factory_(*settings);
  return true;
}

std::unique_ptr<SyntheticsApi> CreateSyntheticsApi(config::Configuration &cfg,
                                                   std::chrono::nanoseconds requestTimeout,
                                                   HttpClientFactory factory, RetryParts retry,
                                                   OsVersionFunc osVersion) {
  auto api = std::make_unique<SyntheticsApi>(cfg, requestTimeout, std::move(factory),
                                             std::move(retry), std::move(osVersion));
  if (!api->prepareTokenClient()) {
    return nullptr;
  }
  // A station without its identity files still gets an object, because it needs the token entrance
  // to obtain them; PrepareHttpClient can be called later. If the files exist but cannot be used,
  // creation fails.
  if (config::IdentityHasAllCerts(cfg) && !api->PrepareHttpClient()) {
    return nullptr;
  }
  return api;
}

// Success means status 200, 201 or 204 with a fully read body; otherwise ok stays false and error
// says why. The method logs nothing about failures, which is left to the callers.
CallResult SyntheticsApi::apiCall(SyntheticsApiAuthType auth, const std::string &endpoint,
                                  const QueryParams *params, const std::string &method,
                                  std::optional<std::string> body) {
  CallResult r;
  bool token = auth == SyntheticsApiAuthType::Token;
  HttpClient *client = token ? tokenClient_.get() : certClient_.get();
  if (client == nullptr) {
    r.error = "logic error - the API client is not ready";
    return r;
  }
  backoff::Clock &clock = *retry_.clock;
  // One deadline covers all attempts and the waits between them, not each attempt separately.
  auto ctx = backoff::Context::WithTimeout(clock, requestTimeout_);
  backoff::PolicyRetryer<HttpOutcome> retryer(
      std::make_unique<backoff::ExponentialBackoff>(
          backoff::ExponentialBackoffConfig{1s, 10s, 2, RetryLimit(requestTimeout_), false}, clock,
          retry_.random),
      retry_.makeTimer());
  std::string setupError;
  // Only a missing response is returned as a failure to the retryer. A reply with status 500 or
  // 403 counts as an outcome, so it ends the loop and is judged below.
  auto [outcome, err] =
      retryer.Retry(ctx, [&](const backoff::Context &c) -> std::pair<HttpOutcome, backoff::Error> {
        HttpRequest request;
        std::string why;
        const std::string &base = token ? cfg_.synthetics.apiUrlToken : cfg_.synthetics.apiUrlCert;
        if (!JoinUrl(base, endpoint, request.url, &why)) {
          setupError = log::Format("cannot create synthetics API url: %s", why);
          // Repeating cannot mend a URL that does not join, so the error is marked permanent. The
          // captured setupError carries the text out of the lambda.
          return {HttpOutcome{}, backoff::Permanent(backoff::Failure(setupError))};
        }
        if (params != nullptr && !params->empty()) {
          request.url += "?" + EncodeQuery(*params);
        }
        request.method = method;
        // Copied rather than moved, since a later attempt has to send the same body again.
        request.body = body;
        // An attempt gets only what is left of the call's time: with a 30 s timeout and 12 s
        // already spent, about 18 s.
        request.deadline = c.Remaining();
        request.headers = {{"Content-Type", "application/json"},
                           {"Accept", "application/json"},
                           {"X-Request-Timeout", WholeSeconds(requestTimeout_)}};
        log::Get().Debug(token ? "sending request to %s synthetics API via APM GW: %s"
                               : "sending request to %s synthetics API via synthetics GW: %s",
                         cfg_.type.hq, request.url);
        HttpOutcome out = client->Send(request);
        if (!out.responded) {
          return {out, backoff::Failure(out.error)};
        }
        return {out, backoff::Error{}};
      });
  // Must come before the check of responded, because no request was sent and the text below would
  // wrongly blame the transport.
  if (!setupError.empty()) {
    r.error = setupError;
    return r;
  }
  if (!outcome.responded) {
    std::string via = cfg_.network.proxy.url.empty() ? "" : " via proxy";
    bool timedOut = err.IsDeadline() || outcome.timedOut;
    // The transport's own message is preferred; the retryer's text serves when the last outcome
    // has none, for instance when no attempt produced an error.
    std::string text = outcome.error.empty() ? err.text : outcome.error;
    r.error = timedOut ? log::Format("request to synthetics API%s timed out: %s", via, text)
                       : log::Format("request to synthetics API%s failed: %s", via, text);
    return r;
  }
  long status = outcome.response.status;
  // The status line arrived but the body did not, so the call fails even with a good status. It is
  // not retried, as responded is already true.
  if ((status == 200 || status == 201 || status == 204) && !outcome.bodyError.empty()) {
    r.error = log::Format("cannot read the http body: %s", outcome.bodyError);
  } else if (status == 200 || status == 201 || status == 204) {
    r.ok = true;
    r.body = std::move(outcome.response.body);
  } else if (status == 403 || status == 404) {
    r.error = log::Format("synthetics API rejected request with code %d", status);
  } else {
    r.error = log::Format("request to synthetics API failed with status: %s",
                          outcome.response.statusText);
  }
  return r;
}

bool SyntheticsApi::hasIdentity() const {
  return cfg_.type.synthetics && config::IdentityHasAllCerts(cfg_);
}

std::string SyntheticsApi::locationPath() const {
  return host::JoinPath(kLocationCollection, cfg_.station.locationId);
}

bool SyntheticsApi::Sanity() {
  // Without an identity there is nothing to probe yet, so that counts as success.
  return !hasIdentity() || GetLocation();
}

bool SyntheticsApi::GetLocation() {
  // A recorded refusal of the location stops the call before locationPath puts the location id
  // into a URL.
  if (!cfg_.locationRefusal.empty()) {
    log::Get().Error("%s", cfg_.locationRefusal);
    return false;
  }
  if (!hasIdentity()) {
    return false;
  }
  CallResult r = apiCall(SyntheticsApiAuthType::Cert, locationPath(), nullptr, "GET", std::nullopt);
  if (!r.ok) {
    log::Get().Warn("cannot read current station details from the synthetics API: %s", r.error);
    return false;
  }
  Location l;
  std::string why;
  if (!DecodeLocation(r.body, l, &why)) {
    log::Get().Error("cannot unpack location object: %s", why);
    return false;
  }
  // Replaced only after a full decode, so a failed refresh leaves the earlier location in place.
  // The name is read from location_ because l has been moved from.
  location_ = std::move(l);
  config::SaveLocationName(cfg_, location_->name);
  return true;
}

// Public stations succeed without a request. When the location carries no agent counts, the
// configured ones stay as they are and the result is still true.
bool SyntheticsApi::GetInstallationData() {
  if (cfg_.type.isPublic) {
    return true;
  }
  if (!location_ && !GetLocation()) {
    return false;
  }
  if (location_->metadata.installation.agents) {
    cfg_.station.agents = *location_->metadata.installation.agents;
  }
  return true;
}

bool SyntheticsApi::EndInstallation(bool /*success*/) {
  if (!cfg_.type.synthetics) {
    return true;
  }
  log::Get().Info("finishing synthetics installation and reporting status");
  if (!location_ && !GetLocation()) {
    return false;
  }
  // A reference into the kept location: the new details stay there even when the PATCH below
  // fails.
  auto &details = location_->metadata.installation;
  details.engine = cfg_.type.engine;
  details.date = ReportDate(std::chrono::system_clock::now());
  details.osVersion = osVersion_ ? osVersion_() : std::string("N/A");
  details.version = build::GetInfo().Version;
  details.agents = cfg_.station.agents;
  // MarshalMetadata also writes the members kept in Extra, so the service gets back those this
  // installer does not know along with the new details.
  std::string patch = "{\"metadata\":" + MarshalMetadata(location_->metadata) + "}";
  // Sends the version read with the kept location; version 7 gives "?version=7".
  QueryParams params{{"version", {std::to_string(location_->version)}}};
  CallResult r = apiCall(SyntheticsApiAuthType::Cert, locationPath(), &params, "PATCH", patch);
  if (!r.ok) {
    log::Get().Warn("cannot report the synthetics installation details: %s", r.error);
    return false;
  }
  return true;
}

// Sends the one-time token, the request PEM and the wanted lifetime through the token entrance, so
// prepareTokenClient must have succeeded. Callers recognise a failure by the empty fields.
IdentityCsrResponse SyntheticsApi::CsrRequest(const std::string &csrPem) {
  auto &logger = log::Get();
  logger.Info("requesting first identity certificate");
  Json request = Json::object();
  request["token"] = cfg_.station.oneTimeToken;
  request["csr_pem"] = csrPem;
  request["requested_ttl_seconds"] = cfg_.identity.ttl;
  CallResult r =
      apiCall(SyntheticsApiAuthType::Token, kSvidEndpoint, nullptr, "POST", DumpJson(request));
  if (!r.ok) {
    logger.Error("cannot request the identity certificate: %s", r.error);
    return {};
  }
  Json body;
  std::string why;
  IdentityCsrResponse out;
  if (!ParseJson(r.body, body, &why) || !body.is_object() ||
      !ReadText(body, "si_id", out.si_id, &why) ||
      !ReadText(body, "svid_cert_pem", out.svid_cert_pem, &why) ||
      !ReadText(body, "svid_chain_pem", out.svid_chain_pem, &why) ||
      !ReadText(body, "gateway_trust_bundle_pem", out.gateway_trust_bundle_pem, &why) ||
      !ReadText(body, "svid_not_after", out.svid_not_after, &why)) {
    // A body such as [] parses without error and so leaves why empty; the reason is then built
    // from the type found.
    if (why.empty()) {
      why = std::string("expected a JSON object, found ") + body.type_name();
    }
    logger.Error("cannot parse the identity response data: %s", why);
    // Returns a fresh value, so fields already read into out before the failure do not reach the
    // caller.
    return {};
  }
  return out;
}

} // namespace kiv::api
