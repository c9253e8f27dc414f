#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "app/api/http_client.h"

namespace kiv::testing {

/// What a fake HTTP client saw and what it answers; shared so the test keeps it after handing
/// the client over.
struct FakeHttpScript {
  std::vector<kiv::api::HttpRequest> requests;
  std::deque<kiv::api::HttpOutcome> outcomes;         // answered in order; empty answers 200 "{}"
  std::vector<kiv::api::HttpClientSettings> settings; // every client the factory built

  /// Queues a response with the status and body.
  void Respond(long status, std::string statusText, std::string body) {
    kiv::api::HttpOutcome o;
    o.responded = true;
    o.response = {status, std::move(statusText), std::move(body)};
    outcomes.push_back(o);
  }
  /// Queues a transport failure.
  void Fail(std::string error, bool timedOut) {
    kiv::api::HttpOutcome o;
    o.error = std::move(error);
    o.timedOut = timedOut;
    outcomes.push_back(o);
  }
};

/// An HTTP client that answers from a script and records the requests.
class FakeHttpClient : public kiv::api::HttpClient {
public:
  explicit FakeHttpClient(std::shared_ptr<FakeHttpScript> script) : script_(std::move(script)) {}
  kiv::api::HttpOutcome Send(const kiv::api::HttpRequest &request) override {
    script_->requests.push_back(request);
    if (script_->outcomes.empty()) {
      kiv::api::HttpOutcome o;
      o.responded = true;
      o.response = {200, "200 OK", "{}"};
      return o;
    }
    auto o = script_->outcomes.front();
    script_->outcomes.pop_front();
    return o;
  }

private:
  std::shared_ptr<FakeHttpScript> script_;
};

/// Returns a factory whose clients all use the script and record their settings.
inline kiv::api::HttpClientFactory FakeFactory(std::shared_ptr<FakeHttpScript> script) {
  return [script](const kiv::api::HttpClientSettings &s) -> std::unique_ptr<kiv::api::HttpClient> {
    script->settings.push_back(s);
    return std::make_unique<FakeHttpClient>(script);
  };
}

} // namespace kiv::testing
