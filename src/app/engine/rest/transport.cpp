/*
 * Carries one API request to an engine over HTTP with libcurl and turns the outcome into an
 * ApiResponse. SendApiRequest builds the URL, headers and options on a handle of its own, then
 * blocks in curl_easy_perform while the callbacks deliver headers and body, feed uploads and watch
 * the context. Afterwards the curl result is judged before the HTTP status, and `ok` is set only
 * at the very end. Apart from the one-time library setup, requests share no state here.
 */
#include "app/engine/rest/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/host/system_roots.h"

namespace kiv::engine {
namespace {

// Lets the first of several concurrent requests initialise libcurl while the others wait for it.
std::once_flag gCurlInit;

std::string Escape(CURL *curl, const std::string &text) {
  // The escaped text belongs to libcurl and must be released with curl_free, which accepts null; a
  // failed escape yields an empty text.
  char *e = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// What the callbacks need from the running request. The pointers are borrowed from
// SendApiRequest's caller and stack, so they hold only until the transfer ends.
struct Transfer {
  CURL *curl = nullptr;
  const Context *ctx = nullptr;
  const ApiRequest *request = nullptr;
  ApiResponse *response = nullptr;
};

size_t OnBody(char *data, size_t size, size_t count, void *user) {
  auto *t = static_cast<Transfer *>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // The status decides where each piece goes: an error answer is collected even when the caller
  // streams, so that DaemonMessage can read it and the sink never receives error text as data.
  if (t->request->onData && status > 0 && status < 400) {
    t->request->onData(std::string_view(data, n));
  } else {
    t->response->body.append(data, n);
  }
  // Any other count would make curl abort the transfer with a write error.
  return n;
}

// Called once per header line. "Location: /v2\r\n" is stored as "location" with the value "/v2"; a
// status line such as "HTTP/1.1 200 OK" has no colon and is skipped. A repeated header keeps its
// last value.
size_t OnHeader(char *data, size_t size, size_t count, void *user) {
  auto *t = static_cast<Transfer *>(user);
  size_t n = size * count;
  std::string line(data, n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    t->response->headers[name] = value;
  }
  return n;
}

size_t OnUpload(char *buffer, size_t size, size_t count, void *user) {
  const auto &reader = *static_cast<const std::function<long(char *, size_t)> *>(user);
  long n = reader(buffer, size * count);
  // A negative count has to become curl's abort code, as a plain cast to size_t would turn it into
  // a huge length.
  return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
}

// A nonzero result makes curl abort the transfer. Curl also calls this while no data moves, so an
// ended context stops a request that is merely waiting.
int OnProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto *t = static_cast<Transfer *>(user);
  return t->ctx->Done() ? 1 : 0;
}

// Prefers the "message" member of a JSON error and falls back to the raw body without trailing
// blanks. The body "busy\n" gives "Error response from daemon: busy"; an empty body with status
// 500 gives "Error response from daemon: status 500".
std::string DaemonMessage(const std::string &body, long status) {
  try {
    auto j = nlohmann::json::parse(body);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) {
      return "Error response from daemon: " + j["message"].get<std::string>();
    }
  } catch (...) {
  }
  std::string text = body;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.pop_back();
  }
  if (text.empty()) {
    return "Error response from daemon: status " + std::to_string(status);
  }
  return "Error response from daemon: " + text;
}

} // namespace

ApiResponse SendApiRequest(const ApiEndpoint &endpoint, const std::string &service,
                           const Context &ctx, const ApiRequest &request,
                           const std::string &prefix) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  ApiResponse response;
  // A context that has already ended costs no connection; the status stays 0.
  if (ctx.Done()) {
    response.contextEnded = true;
    response.error = ctx.Reason();
    return response;
  }
  CURL *curl = curl_easy_init();
  if (!curl) {
    response.error = "cannot start an HTTP transfer";
    return response;
  }
  // The path goes in as given, so the caller must have encoded it; only query names and values are
  // escaped here.
  std::string url = endpoint.baseUrl + prefix + request.path;
  for (size_t i = 0; i < request.query.size(); ++i) {
    url += i == 0 ? "?" : "&";
    url += Escape(curl, request.query[i].first) + "=" + Escape(curl, request.query[i].second);
  }
  Transfer t{curl, &ctx, &request, &response};
  // Curl writes its detailed error text here during the transfer, so the buffer must outlive the
  // handle.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist *headers = nullptr;
  for (const auto &[name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  if (request.bodyReader) {
    headers = curl_slist_append(headers, ("Content-Type: " + request.bodyReaderType).c_str());
  } else if (!request.body.empty()) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
  }
  // A name with no value removes the header. Otherwise curl may announce a large body with
  // "Expect: 100-continue" and pause for the go-ahead.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for timeouts, which would be a hazard in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "kiv-installer");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  // Curl calls the progress callback only when progress reporting is switched on.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (!endpoint.unixSocket.empty()) {
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, endpoint.unixSocket.c_str());
    // An empty proxy overrides proxy variables in the environment, which must not affect a local
    // socket.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }
  if (endpoint.tls) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The endpoint's own roots take precedence over the system's; when neither is known, curl's
    // built-in default stays in force.
    if (!endpoint.caFile.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, endpoint.caFile.c_str());
    } else if (!host::SystemRoots().empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, host::SystemRoots().c_str());
    }
    if (!endpoint.certFile.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLCERT, endpoint.certFile.c_str());
      curl_easy_setopt(curl, CURLOPT_SSLKEY, endpoint.keyFile.c_str());
    }
  }
  // A body reader makes the request a POST whatever `method` says, and `body` is ignored. The size
  // is announced up front, so it must match what the reader delivers.
  if (request.bodyReader) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &request.bodyReader);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySize));
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Curl does not copy this body, so `request` must stay unchanged until the transfer ends. The
    // explicit size also makes an empty body a POST of zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  } else if (request.method != "GET") {
    // Replaces only the verb; setting the body fields below would otherwise turn the request into
    // a POST.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
  }
  if (auto left = ctx.Remaining()) {
    // Zero means no time limit to curl, so a context with 0 ms left is given 1 ms instead.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, left->count())));
  }

  CURLcode rc = curl_easy_perform(curl);
  // The status must be read before the cleanup destroys the handle; the header list may be freed
  // only once the transfer is over.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK) {
    // A timeout counts as the context's end because the limit set above comes from its remaining
    // time, and curl may notice it before the context does.
    if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT || ctx.Done()) {
      response.contextEnded = true;
      response.error = ctx.Reason();
    } else if (response.status == 0) {
      response.error = "cannot connect to the " + service + " at " + endpoint.host + ": " +
                       (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    } else {
      response.error = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    }
    return response;
  }
  // Curl reports success for HTTP errors too, so the status needs its own check.
  if (response.status >= 400) {
    response.error = DaemonMessage(response.body, response.status);
    return response;
  }
  // A redirect means the daemon did not act on the request; only 304 (already in that state)
  // counts as done.
  if (response.status >= 300 && response.status != 304) {
    // Curl does not follow redirects unless told to, so they arrive here; OnHeader stored the name
    // in lower case.
    auto location = response.headers.find("location");
    response.error = "Error response from daemon: unexpected status " +
                     std::to_string(response.status) +
                     (location == response.headers.end() ? "" : " to " + location->second);
    return response;
  }
  response.ok = true;
  return response;
}

} // namespace kiv::engine
