#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/host/process_runner.h"

namespace kiv::engine::testing {

/// Answers child processes by their command line ("systemctl restart docker") and records them.
class FakeRunner : public host::ProcessRunner {
public:
  std::map<std::string, host::ProcessResult> answers; // missing ones exit 0
  std::vector<host::ProcessRequest> requests;

  static host::ProcessResult Exit(int status, std::string out = "", std::string err = "") {
    host::ProcessResult r;
    r.started = true;
    r.exitStatus = status;
    r.output = std::move(out);
    r.errorOutput = std::move(err);
    if (status != 0) {
      r.error = "exit status " + std::to_string(status);
    }
    return r;
  }
  static std::string Line(const std::vector<std::string> &argv) {
    std::string s;
    for (const auto &a : argv) {
      s += s.empty() ? a : " " + a;
    }
    return s;
  }
  host::ProcessResult Run(const host::ProcessRequest &request) override {
    requests.push_back(request);
    auto it = answers.find(Line(request.argv));
    return it == answers.end() ? Exit(0) : it->second;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto &r : requests) {
      out.push_back(Line(r.argv));
    }
    return out;
  }
};

/// Installs a fake runner for the lifetime of the object.
struct ScopedRunner {
  FakeRunner runner;
  ScopedRunner() { host::SetProcessRunner(&runner); }
  ~ScopedRunner() { host::SetProcessRunner(nullptr); }
};

} // namespace kiv::engine::testing
