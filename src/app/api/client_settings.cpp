/*
 * Turns configuration values into the pieces an HTTP request needs: proxy settings, a full URL, an
 * encoded query value and a timeout in seconds. Settings filled here go into the client that Send
 * later reads, while the URL and the encoded texts go into single requests. Nothing here touches
 * the network; URLs are only parsed and rebuilt through libcurl's URL handle.
 */
#include "app/api/client_settings.h"

#include <curl/curl.h>

#include "app/log/logger.h"
#include "app/text/redact.h"

namespace kiv::api {

bool ApplyProxySettings(const config::Configuration &cfg, HttpClientSettings &settings) {
  const auto &proxy = cfg.network.proxy;
  // Reset first, so a reused settings object carries no earlier proxy. Old user names may remain,
  // but Send ignores them while proxyCredentials is false.
  settings.proxyUrl.clear();
  settings.proxyCredentials = false;
  if (proxy.url.empty()) {
    return true;
  }
  std::string why;
  if (!ParsesAsUrl(proxy.url, &why)) {
    // The parser quotes the URL, which carries the proxy password once credentials are merged in.
    const std::string shown = text::RedactUrl(proxy.url);
    // The search resumes behind the inserted text, so the loop ends even when the replacement
    // contains the URL itself.
    for (size_t at = why.find(proxy.url); at != std::string::npos;
         at = why.find(proxy.url, at + shown.size())) {
      why.replace(at, proxy.url.size(), shown);
    }
    log::Get().Error("cannot parse the proxy url: %s", text::RedactSecrets(why, {proxy.password}));
    return false;
  }
  settings.proxyUrl = proxy.url;
  if (!proxy.username.empty()) {
    settings.proxyCredentials = true;
    settings.proxyUsername = proxy.username;
    settings.proxyPassword = proxy.password;
  }
  return true;
}

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Escapes what may not stand in a URL path, so that an endpoint holding "?", "#" or a blank (a
// location id from the service, say) stays inside the path instead of starting a query.
std::string EscapePath(std::string_view path) {
  static const char *hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    // An existing escape is kept: "a%2Fb" stays as it is, while the lone sign in "100%" becomes
    // "100%25".
    bool escape = c == '%' && i + 2 < path.size() && IsHex(path[i + 1]) && IsHex(path[i + 2]);
    if (plain || escape) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half of the byte comes first: a blank is 0x20 and gives "%20". The unsigned type
      // keeps bytes above 127 from indexing below the table.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

} // namespace

// Replaces only the path of the parsed base: "/api/" with "/stations/latest" gives
// "/api/stations/latest". The output is written only on success.
bool JoinUrl(const std::string &base, std::string_view endpoint, std::string &out,
             std::string *why) {
  CURLU *url = curl_url();
  // Each failure after this point leaves through here, so that the URL handle is released.
  auto fail = [&](CURLUcode rc) {
    if (why != nullptr) {
      *why = "parse \"" + base + "\": " + curl_url_strerror(rc);
    }
    curl_url_cleanup(url);
    return false;
  };
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return fail(rc);
  }
  char *path = nullptr;
  std::string joined;
  if (curl_url_get(url, CURLUPART_PATH, &path, 0) == CURLUE_OK && path != nullptr) {
    joined = path;
    curl_free(path);
  }
  while (!joined.empty() && joined.back() == '/') {
    joined.pop_back();
  }
  while (!endpoint.empty() && endpoint.front() == '/') {
    endpoint.remove_prefix(1);
  }
  joined += "/";
  joined += EscapePath(endpoint);
  // Without an encoding flag the path is taken as given, so the work of EscapePath is not
  // repeated.
  rc = curl_url_set(url, CURLUPART_PATH, joined.c_str(), 0);
  if (rc != CURLUE_OK) {
    return fail(rc);
  }
  char *full = nullptr;
  rc = curl_url_get(url, CURLUPART_URL, &full, 0);
  if (rc != CURLUE_OK) {
    return fail(rc);
  }
  out = full;
  curl_free(full);
  curl_url_cleanup(url);
  return true;
}

// Unlike EscapePath this also escapes "%", "&" and "=", so a value cannot split a query: "a%2F"
// becomes "a%252F".
std::string PercentEncode(std::string_view text) {
  static const char *hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string WholeSeconds(std::chrono::nanoseconds timeout) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

} // namespace kiv::api
