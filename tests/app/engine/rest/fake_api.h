#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/rest/request.h"
#include "support/capture_logger.h"

namespace kiv::engine::testing {

/// Answers API requests by "METHOD path" and records them; streamed bodies arrive in small pieces.
class FakeApi : public EngineApi {
public:
  std::map<std::string, ApiResponse> answers;
  /// Answers given once each, in order, before `answers` is consulted.
  std::map<std::string, std::vector<ApiResponse>> firstAnswers;
  std::vector<ApiRequest> requests;
  std::string version = "1.41";

  static ApiResponse Ok(std::string body) {
    ApiResponse r;
    r.ok = true;
    r.status = 200;
    r.body = std::move(body);
    return r;
  }
  static ApiResponse Fail(long status, std::string error) {
    ApiResponse r;
    r.status = status;
    r.error = std::move(error);
    return r;
  }
  ApiResponse Do(const Context &, const ApiRequest &request) override {
    requests.push_back(request);
    std::string key = request.method + " " + request.path;
    auto it = answers.find(key);
    ApiResponse r = it == answers.end() ? Ok("") : it->second;
    if (auto queue = firstAnswers.find(key);
        queue != firstAnswers.end() && !queue->second.empty()) {
      r = queue->second.front();
      queue->second.erase(queue->second.begin());
    }
    if (r.ok && request.onData) {
      for (size_t i = 0; i < r.body.size(); i += 7) {
        request.onData(std::string_view(r.body).substr(i, 7));
      }
      r.body.clear();
    }
    return r;
  }
  std::string ClientVersion() override { return version; }

  std::string Query(size_t i, const std::string &key) const {
    for (const auto &[k, v] : requests.at(i).query) {
      if (k == key) {
        return v;
      }
    }
    return "<absent>";
  }
};

/// Gives every listed request ("METHOD path") the same answer.
inline void AnswerAll(FakeApi &api, std::initializer_list<const char *> keys,
                      const ApiResponse &answer) {
  for (const char *key : keys) {
    api.answers[key] = answer;
  }
}

/// Checks that every (level, message) line was logged.
inline void ExpectAllLogged(std::initializer_list<std::pair<const char *, const char *>> lines) {
  for (const auto &[level, message] : lines) {
    EXPECT_TRUE(kiv::testing::Logged(level, message)) << message << "\n"
                                                      << kiv::testing::CapturedText();
  }
}

/// One backend call and the one request it must send.
struct RequestCase {
  const char *name;
  std::function<void()> call;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
};

/// Makes each call and checks that it sent exactly its request.
inline void ExpectRequests(FakeApi &api, const std::vector<RequestCase> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    api.requests.clear();
    c.call();
    ASSERT_EQ(api.requests.size(), 1u);
    EXPECT_EQ(api.requests[0].method, c.method);
    EXPECT_EQ(api.requests[0].path, c.path);
    EXPECT_EQ(api.requests[0].query, c.query);
  }
}

} // namespace kiv::engine::testing
