/*
 * Ties a caught signal to an orderly end of a run that changes the station. The flow names each
 * stage before beginning it, and a signal makes Enter refuse the next one, so the stage and state
 * last accepted are those the closing message gives.
 */
#include "cmd/run_progress.h"

#include "app/interrupt/interrupt.h"
#include "app/log/logger.h"
#include "cmd/station_steps.h"

namespace kiv::cmd {

void CatchInterrupts(const char *outcome) {
  if (!interrupt::Install([outcome](int signo) {
        log::Get().UiError("interrupted by %s: %s; a second signal ends it at once",
                           interrupt::SignalName(signo), outcome);
      })) {
    log::Get().Warn("cannot catch interrupts: a signal ends this run at once");
  }
}

RunProgress::RunProgress(StationSteps &steps, std::string rerun, std::string stage,
                         std::string state)
    : steps_(steps), rerun_(std::move(rerun)), stage_(std::move(stage)), state_(std::move(state)) {}

bool RunProgress::Enter(std::string stage, std::string state) {
  if (Interrupted()) {
    return false;
  }
  stage_ = std::move(stage);
  state_ = std::move(state);
  return true;
}

bool RunProgress::Interrupted() {
  return steps_.Interruption() != 0;
}

bool RunProgress::Conclude() {
  if (!Interrupted()) {
    return false;
  }
  // A flow may conclude on more than one path: the message goes out once, while the result keeps
  // saying that the run was interrupted.
  if (!concluded_) {
    concluded_ = true;
    interrupt::Report();
    log::Get().Conclude("interrupted during %s: %s; run `kiv-installer %s` to finish", stage_,
                        state_, rerun_);
  }
  return true;
}

} // namespace kiv::cmd
