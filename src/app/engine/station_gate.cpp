#include "app/engine/station_gate.h"

#include <algorithm>

#include "app/log/format.h"
#include "app/text/text_util.h"

namespace kiv::engine {

namespace {

// States a container passes through on its way to running; anything else that is not running
// has stopped for good or waits for someone to act.
bool StillComing(const std::string &state) {
  return state == "created" || state == "configured" || state == "initialized" || state.empty();
}

} // namespace

StationGate::StationGate(int64_t expected, GateSettings settings)
    : expected_(expected), settings_(settings) {}

void StationGate::judge(const ContainerReport &c) {
  // A container seen before that has a new start time or a higher count was restarted between
  // two looks, even when it runs again by now.
  auto [it, first] = seen_.try_emplace(c.id, Seen{c.startedAt, c.restarts});
  if (!first && (c.restarts > it->second.restarts || c.startedAt != it->second.startedAt)) {
    faults_.push_back({c.name, c.state == "running"
                                   ? std::string("restarted")
                                   : log::Format("restarted (exit status %d)", c.exitCode)});
    return;
  }
  if (c.state == "exited" || c.state == "dead" || c.state == "stopped") {
    faults_.push_back({c.name, log::Format("exited with status %d", c.exitCode)});
    return;
  }
  if (c.state == "restarting") {
    faults_.push_back({c.name, log::Format("restarting after exit status %d", c.exitCode)});
    return;
  }
  if (c.health == "unhealthy") {
    faults_.push_back({c.name, "unhealthy"});
    return;
  }
  if (c.state == "running" && c.health != "starting") {
    ++running_;
  } else {
    ++starting_;
  }
}

StationGate::Verdict StationGate::Observe(const StationReport &report,
                                          std::chrono::milliseconds elapsed) {
  running_ = starting_ = 0;
  listed_ = static_cast<int64_t>(report.containers.size());
  bool pending = !report.ok || listed_ == 0 || listed_ < expected_;
  if (report.ok) {
    for (const auto &c : report.containers) {
      judge(c);
      pending = pending || (c.state != "running" && StillComing(c.state));
    }
  }
  if (!faults_.empty()) {
    return Verdict::Failed;
  }
  if (!pending) {
    // A health check still "starting" counts as up: its first probe may be a minute away.
    settledSince_ = settledSince_.value_or(elapsed);
    if (elapsed - *settledSince_ >= settings_.settle) {
      return Verdict::Up;
    }
  } else {
    settledSince_.reset();
  }
  if (elapsed >= settings_.timeout) {
    timeOut(report);
    return Verdict::Failed;
  }
  return Verdict::Waiting;
}

void StationGate::timeOut(const StationReport &report) {
  const std::string waited =
      log::Format("after %d s", static_cast<int64_t>(settings_.timeout.count()));
  if (!report.ok) {
    faults_.push_back({"the station", "could not be read " + waited});
    return;
  }
  for (const auto &c : report.containers) {
    if (c.state != "running") {
      faults_.push_back({c.name, log::Format("not running (%s) %s", c.state, waited)});
    }
  }
  if (listed_ < expected_) {
    faults_.push_back(
        {"the station", log::Format("has %d of %d containers %s", listed_, expected_, waited)});
  }
  if (faults_.empty()) {
    // Everything runs but never for a whole settle window without a gap.
    faults_.push_back({"the station", "did not settle " + waited});
  }
}

std::string StationGate::Progress() const {
  const int64_t total = std::max(expected_, listed_);
  std::string line = "waiting for " + text::Counted(total, "container", "containers") +
                     log::Format(": %d running", running_);
  if (starting_ > 0) {
    line += log::Format(", %d starting", starting_);
  }
  if (total > listed_) {
    line += log::Format(", %d not created yet", total - listed_);
  }
  return line;
}

std::string StationGate::Summary() const {
  std::string line = text::Counted(running_ + starting_, "container", "containers") + " running";
  if (starting_ > 0) {
    line += " (" + text::Counted(starting_, "health check", "health checks") + " not judged yet)";
  }
  return line;
}

} // namespace kiv::engine
