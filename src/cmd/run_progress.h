#pragma once

#include <string>
#include <utility>

namespace kiv::cmd {

class StationSteps;

/// Catches SIGINT, SIGTERM and SIGHUP for the rest of the run; the first one is announced on the
/// console with what the run does about it (`outcome`), a second one ends the run at once.
void CatchInterrupts(const char *outcome);

/// Where a run that changes the station stands, so that a run interrupted by a signal stops
/// before its next stage and ends by saying what state it left the station in and what to run.
class RunProgress {
public:
  /// `rerun` is the command that finishes the job; `stage` and `state` describe the run before
  /// it enters its first named stage.
  RunProgress(StationSteps &steps, std::string rerun, std::string stage, std::string state);

  /// Names the stage about to begin and the station's state should the run end during it;
  /// false, keeping the stage that ran named, once the run has been interrupted.
  bool Enter(std::string stage, std::string state);
  /// Returns true once the run has been interrupted.
  bool Interrupted();
  /// Changes the command that finishes the job (an install that has saved can be updated).
  void Rerun(std::string command) { rerun_ = std::move(command); }
  /// For an interrupted run, writes the run's conclusion, which the operator reads last, and
  /// flags the run as failed; once only. Returns whether the run was interrupted.
  bool Conclude();

private:
  StationSteps &steps_;
  std::string rerun_;
  std::string stage_;
  std::string state_;
  bool concluded_ = false;
};

} // namespace kiv::cmd
