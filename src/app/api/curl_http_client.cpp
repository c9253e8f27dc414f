/*
 * Carries out HTTP requests with libcurl and translates each result into an HttpOutcome. Send
 * builds a new easy handle from the fixed settings and the request, runs it to the end and frees
 * it, so no connection or option passes from one request to the next. During the transfer libcurl
 * hands body bytes and header lines to two callbacks that fill strings owned by Send. The outcome
 * then separates three cases: a full response, a response whose body broke off, and no response at
 * all.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "app/api/http_client.h"
#include "app/host/system_roots.h"

namespace kiv::api {

namespace {

// The once flag makes repeated and concurrent calls harmless; the client constructor and
// ParsesAsUrl both come through here.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs once per arriving piece, so it appends. Returning a number other than the bytes offered
// would make libcurl abort the transfer.
size_t CollectBody(char *data, size_t size, size_t count, void *user) {
  static_cast<std::string *>(user)->append(data, size * count);
  return size * count;
}

// Keeps the last status line: a proxy's CONNECT answer or a 100 Continue come before the real one.
size_t CollectStatus(char *data, size_t size, size_t count, void *user) {
  std::string line(data, size * count);
  // Tests for a prefix: "HTTP/1.1 201 Created" with its line end is stored as "201 Created", and
  // ordinary header lines are passed over.
  if (line.rfind("HTTP/", 0) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
      line.pop_back();
    }
    auto blank = line.find(' ');
    *static_cast<std::string *>(user) = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return size * count;
}

// Holds its own copy of the settings, which Send only reads, so the pointers given to libcurl stay
// valid for the whole transfer.
class CurlHttpClient : public HttpClient {
public:
  explicit CurlHttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {
    GlobalInit();
  }

  HttpOutcome Send(const HttpRequest &request) override {
    HttpOutcome out;
    auto limit = settings_.timeout;
    // The shorter of the two limits wins: a 30 s client limit with 5 s left on the deadline gives
    // 5 s.
    if (request.deadline) {
      limit = std::min(limit, *request.deadline);
    }
    // The conversion rounds down, so less than one millisecond left counts as spent.
    long limitMs =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    // libcurl reads zero as "no limit"; a spent deadline must fail instead of waiting forever.
    if (limitMs <= 0) {
      out.timedOut = true;
      out.error = "context deadline exceeded";
      return out;
    }
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
      out.error = "cannot start a transfer";
      return out;
    }
    // Starts empty, so that a first byte of zero later shows that libcurl left no detailed text.
    // It must live as long as the handle uses it.
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    std::string statusText;
    curl_slist *headers = nullptr;
    for (const auto &[name, value] : request.headers) {
      // libcurl copies the line into the list, so the temporary string may go at once.
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    // No 100-continue round trip: the stand-ins and gateways answer at once.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A body given with a GET is not sent. The empty text that GetInstallationData passes
    // therefore has no effect.
    if (request.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.body) {
      // libcurl keeps only the pointer, so the request must stay unchanged until the transfer
      // ends. The explicit size lets a body contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
    } else {
      // An empty post with a stated size of zero, so that the server is told the length and does
      // not wait for a body.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // A redirect comes back to the caller as an ordinary response with its 3xx status.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    // Keeps libcurl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Connecting counts toward the overall limit too, so the two limits do not add up.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limitMs);
    // An empty proxy and no-proxy list keep http_proxy, https_proxy and no_proxy out of it.
    curl_easy_setopt(curl, CURLOPT_PROXY, settings_.proxyUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    if (!settings_.proxyUrl.empty() && settings_.proxyCredentials) {
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, settings_.proxyUsername.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, settings_.proxyPassword.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_blob roots{};
    if (settings_.roots == TrustRoots::Pem) {
      // Exactly these roots: the built-in bundle and directory are switched off.
      curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
      roots.data = settings_.rootsPem.data();
      roots.len = settings_.rootsPem.size();
      roots.flags = CURL_BLOB_COPY;
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots);
    } else if (!host::SystemRoots().empty()) {
      // With an empty SystemRoots the option stays unset and libcurl's own default applies.
      curl_easy_setopt(curl, CURLOPT_CAINFO, host::SystemRoots().c_str());
    }
    curl_blob cert{};
    curl_blob key{};
    // Certificate and key go in from memory as PEM text, without a file on disk. The key is looked
    // at only when there is a certificate.
    if (!settings_.clientCertPem.empty()) {
      cert =
          curl_blob{settings_.clientCertPem.data(), settings_.clientCertPem.size(), CURL_BLOB_COPY};
      key = curl_blob{settings_.clientKeyPem.data(), settings_.clientKeyPem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.response.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectStatus);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &statusText);

    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
      out.responded = true;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.response.status);
      out.response.statusText =
          statusText.empty() ? std::to_string(out.response.status) : statusText;
    } else {
      // The buffer's text describes this very failure; the general text for the code is the
      // fallback.
      std::string error =
          errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(rc);
      // A partial body is dropped, so that no caller parses half an answer.
      out.response.body.clear();
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      // A known status means the server answered before the failure. The error goes to bodyError,
      // and timedOut stays false even if a time limit cut the body off.
      if (status > 0) {
        out.responded = true;
        out.response.status = status;
        out.response.statusText = statusText.empty() ? std::to_string(status) : statusText;
        out.bodyError = error;
      } else {
        out.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
        out.error = error;
      }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return out;
  }

private:
  HttpClientSettings settings_;
};

} // namespace

// The client copies the settings, so the caller's object may end before it.
std::unique_ptr<HttpClient> MakeCurlClient(const HttpClientSettings &settings) {
  return std::make_unique<CurlHttpClient>(settings);
}

// Checks syntax only and connects to nothing. Schemes unknown to libcurl pass, but a text without
// a scheme is refused. The reason quotes the text unmasked, so callers must redact it before
// logging.
bool ParsesAsUrl(const std::string &text, std::string *why) {
  GlobalInit();
  CURLU *url = curl_url();
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) {
    if (why != nullptr) {
      *why = "parse \"" + text + "\": " + curl_url_strerror(rc);
    }
    return false;
  }
  return true;
}

} // namespace kiv::api
