#include "cmd/entry.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "app/build/version.h"
#include "app/config/config.h"
#include "app/config/secrets.h"
#include "app/interrupt/interrupt.h"
#include "app/log/logger.h"
#include "cmd/change_plan.h"
#include "cmd/command_line.h"
#include "cmd/file_mask.h"
#include "cmd/flows.h"
#include "cmd/root.h"
#include "cmd/status.h"
#include "cmd/status_plugin.h"

namespace kiv::cmd {

namespace {

// Whether the arguments are `status` with the given flag (as a whole argument, or set true).
bool WantsStatusWith(const std::vector<std::string> &args, const std::string &flag) {
  bool status = false;
  bool wanted = false;
  for (const auto &arg : args) {
    status = status || arg == "status";
    wanted = wanted || arg == flag || arg == flag + "=true";
  }
  return status && wanted;
}

// A script reading `status --json` takes standard output as one JSON document.
bool WantsStatusJson(const std::vector<std::string> &args) {
  return WantsStatusWith(args, "--json");
}

// A monitoring system running `status --plugin` reads one line and the exit status, whatever
// happened.
bool WantsStatusPlugin(const std::vector<std::string> &args) {
  return WantsStatusWith(args, "--plugin");
}

// These words mean the operator wants text on standard output (help, the value list or the
// status document), so the run writes no log file and no progress lines. A whole-argument match
// anywhere counts.
bool WantsQuietRun(const std::vector<std::string> &args) {
  for (const auto &arg : args) {
    if (arg == "list" || arg == "--help" || arg == "-h") {
      return true;
    }
  }
  return WantsStatusJson(args) || WantsStatusPlugin(args);
}

// A script reading `install --check --json` also takes standard output as one document, but
// the run's lines and its final error still go to standard error and the logs.
bool WantsDocumentOnStandardOutput(const std::vector<std::string> &args) {
  bool check = false;
  bool json = false;
  for (const auto &arg : args) {
    check = check || arg == "--check" || arg == "--check=true";
    json = json || arg == "--json" || arg == "--json=true";
  }
  return check && json;
}

std::string JoinWithAnd(const std::vector<std::string> &names) {
  std::string joined;
  for (const auto &n : names) {
    joined += joined.empty() ? n : " and " + n;
  }
  return joined;
}

} // namespace

// Monitoring calls these every minute: they leave no per-run file and no routine lines in the
// shared log. The command is the first word that is no flag.
bool ChangesNothing(const std::vector<std::string> &args) {
  auto command = std::find_if(args.begin(), args.end(),
                              [](const std::string &a) { return a.empty() || a[0] != '-'; });
  if (command != args.end() && *command == "status") {
    return true;
  }
  return std::any_of(args.begin(), args.end(), [](const std::string &a) {
    return a == "--check" || a == "--check=true" || a == "--render-only" ||
           a.starts_with("--render-only=");
  });
}

int Main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (WantsQuietRun(args)) {
    log::NoLog();
  } else if (WantsDocumentOnStandardOutput(args)) {
    log::UiToStandardError();
  }
  const bool readOnly = ChangesNothing(args);
  if (readOnly) {
    log::ReadOnlyRun();
  }
  auto &logger = log::Get();
  logger.UiHeader("Initializing");
  if (auto names = logger.GetLogFileNames(); !readOnly) {
    logger.UiSuccess("detailed logs written to %s", JoinWithAnd(names));
  } else if (!names.empty()) {
    logger.UiSuccess("warnings and errors logged to %s", JoinWithAnd(names));
  }
  auto info = build::GetInfo();
  logger.UiSuccess("starting installer version %s(%s)", info.Version, info.GitCommit);
  SetFileCreationMask();

  config::Configuration *cfg = config::Get();
  if (cfg == nullptr) {
    // Monitoring reads one document whatever happened, also when the saved installation is
    // broken.
    if (WantsStatusPlugin(args)) {
      std::cout << UnknownPluginVerdict(logger.RememberedMessage()).line << std::endl;
      return static_cast<int>(PluginStatus::Unknown);
    }
    if (WantsStatusJson(args)) {
      std::cout << UnreadableStatusJson(logger.RememberedMessage()) << std::flush;
    } else if (WantsDocumentOnStandardOutput(args)) {
      std::cout << FailedCheckJson(logger.RememberedMessage()) << std::flush;
    }
    logger.UiLastError();
    return 1;
  }
  logger.UiSuccess("config loaded");
  logger.Debug("command line: %s", RedactedCommandLine(*cfg, args));

  auto tree = Init(*cfg);
  std::string usageError;
  if (!tree->Execute(args, std::cout, std::cerr, &usageError)) {
    // The flags are bound by now, so a secret echoed in the parser's message is known and masked.
    logger.UiError("invalid usage: %s", config::RedactKnownSecrets(*cfg, usageError));
  }
  const bool failed = logger.UiLastError();
  if (failed && WantsDocumentOnStandardOutput(args) && !DocumentWritten()) {
    std::cout << FailedCheckJson(logger.RememberedMessage(), KnownSecretsMasker(*cfg))
              << std::flush;
  }
  // As a shell reports a program killed by the signal, though this one finished its steps.
  if (int signo = interrupt::Received(); signo != 0) {
    interrupt::Report();
    return 128 + signo;
  }
  // The verdict's own status stands, also when judging logged errors (an engine that does not
  // answer is a critical station, not a failed run).
  if (WantsStatusPlugin(args)) {
    if (DocumentWritten()) {
      return SuccessExitStatus();
    }
    std::cout << UnknownPluginVerdict(KnownSecretsMasker(*cfg)(logger.RememberedMessage())).line
              << std::endl;
    return static_cast<int>(PluginStatus::Unknown);
  }
  if (failed) {
    return 1;
  }
  logger.Debug("done");
  return SuccessExitStatus();
}

} // namespace kiv::cmd
