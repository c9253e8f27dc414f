#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/config/configuration.h"
#include "cmd/root.h"

namespace kiv::cmd::testing {

/// Builds the command tree over a test-owned configuration with flows that only record that
/// they ran, then executes one command line.
class TreeTest : public ::testing::Test {
protected:
  /// Flows that append their name to `calls`; postParse answers `postParseResult`.
  Flows RecordingFlows() {
    Flows f;
    f.postParse = [this](config::Configuration &) {
      calls.push_back("postParse");
      return postParseResult;
    };
    f.install = [this] { calls.push_back("install"); };
    f.uninstall = [this] { calls.push_back("uninstall"); };
    f.start = [this] { calls.push_back("start"); };
    f.stop = [this] { calls.push_back("stop"); };
    f.sanity = [this] { calls.push_back("sanity"); };
    f.list = [this](std::ostream &o) {
      calls.push_back("list");
      o << "LIST OUTPUT\n";
    };
    f.status = [this](std::ostream &o) {
      calls.push_back("status");
      o << "STATUS OUTPUT\n";
    };
    f.supportBundle = [this](const std::string &file) {
      calls.push_back("support-bundle " + file);
    };
    f.imagesSave = [this](const std::string &file) { calls.push_back("images save " + file); };
    return f;
  }

  /// Builds a fresh tree over `cfg` and executes the arguments; returns Execute's result.
  bool Execute(const std::vector<std::string> &args) {
    calls.clear();
    std::ostringstream o, e;
    usageError.clear();
    auto tree = Init(cfg, RecordingFlows());
    bool ok = tree->Execute(args, o, e, &usageError);
    out = o.str();
    err = e.str();
    return ok;
  }

  /// Returns the help page of a command ("" for the root) built over `cfg`.
  std::string HelpOf(const std::string &command) {
    std::vector<std::string> args;
    if (!command.empty()) {
      args.push_back(command);
    }
    args.push_back("--help");
    EXPECT_TRUE(Execute(args)) << err;
    return out;
  }

  config::Configuration cfg;
  bool postParseResult = true;
  std::vector<std::string> calls;
  std::string out;
  std::string err;
  std::string usageError;
};

/// Returns the help line that describes a flag ("--proxy" does not match "--proxy-username").
inline std::string FlagLine(const std::string &help, const std::string &flag) {
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    auto pos = line.find(flag);
    if (pos != std::string::npos && pos + flag.size() < line.size() &&
        line[pos + flag.size()] == ' ') {
      return line;
    }
  }
  return "";
}

} // namespace kiv::cmd::testing
