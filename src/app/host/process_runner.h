#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kiv::host {

/// What a finished child process left behind.
struct ProcessResult {
  bool started = false;     // the program could be found and started
  bool timedOut = false;    // the deadline passed and the child was killed
  bool interrupted = false; // the run was interrupted and the child was killed (or not started)
  int exitStatus = -1;      // exit status, or -1 when killed by a signal or not started
  std::string output;       // standard output
  std::string errorOutput;  // standard error
  std::string error;        // why it could not start, or how it ended when not with status 0

  /// Returns true when the child started and exited with status 0.
  bool Ok() const { return started && !timedOut && !interrupted && exitStatus == 0; }
};

/// How to run one child process.
struct ProcessRequest {
  std::vector<std::string> argv;         // argv[0] is looked up on PATH
  std::string workingDirectory;          // empty keeps the installer's
  std::chrono::milliseconds deadline{0}; // zero waits without limit
  bool endsOnInterrupt = false;          // an interrupt of the run kills it as the deadline does
};

/// Runs child processes; the seam that unit tests replace with a fake.
class ProcessRunner {
public:
  virtual ~ProcessRunner() = default;
  /// Runs the program without a shell, captures its output and waits for it.
  virtual ProcessResult Run(const ProcessRequest &request) = 0;
  /// Runs every request and returns their results in the order of the requests. This one runs
  /// them one after another; the real runner overrides it to run them at the same time.
  virtual std::vector<ProcessResult> RunAll(const std::vector<ProcessRequest> &requests);
};

/// Returns the runner that starts real child processes.
ProcessRunner &SystemProcessRunner();

/// Returns the process-wide runner (the real one unless a test replaced it).
ProcessRunner &GetProcessRunner();

/// Replaces the process-wide runner; nullptr restores the real one.
void SetProcessRunner(ProcessRunner *runner);

} // namespace kiv::host
