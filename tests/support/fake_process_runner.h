#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/host/process_runner.h"

namespace kiv::testing {

/// A process runner that answers from a table keyed by the joined command line and records
/// every request; an unknown command line behaves like a program that cannot be found.
class FakeProcessRunner : public kiv::host::ProcessRunner {
public:
  FakeProcessRunner() { kiv::host::SetProcessRunner(this); }
  ~FakeProcessRunner() override { kiv::host::SetProcessRunner(nullptr); }
  FakeProcessRunner(const FakeProcessRunner &) = delete;
  FakeProcessRunner &operator=(const FakeProcessRunner &) = delete;

  /// Makes the command line (words joined by blanks) exit with the status and print the output.
  void Answer(const std::string &commandLine, int status, const std::string &output) {
    kiv::host::ProcessResult r;
    r.started = true;
    r.exitStatus = status;
    r.output = output;
    if (status != 0) {
      r.error = "exit status " + std::to_string(status);
    }
    answers_[commandLine] = r;
  }

  kiv::host::ProcessResult Run(const kiv::host::ProcessRequest &request) override {
    std::string line;
    for (const auto &a : request.argv) {
      line += (line.empty() ? "" : " ") + a;
    }
    calls.push_back(line);
    auto it = answers_.find(line);
    if (it != answers_.end()) {
      return it->second;
    }
    kiv::host::ProcessResult r;
    r.error = "exec: \"" + request.argv.at(0) + "\": executable file not found in $PATH";
    return r;
  }

  std::vector<std::string> calls;

private:
  std::map<std::string, kiv::host::ProcessResult> answers_;
};

} // namespace kiv::testing
