#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/engine_interface.h"

namespace kiv::engine {

/// How long a run watches a station it has just started before calling it up.
struct GateSettings {
  /// Every container must run, without a restart or a failed health check, for this long.
  std::chrono::seconds settle{20};
  /// The station must have settled by then.
  std::chrono::seconds timeout{300};
  /// Time between two looks at the containers.
  std::chrono::seconds poll{2};
};

/// A container that keeps the station from coming up, and what it did.
struct ContainerFault {
  std::string name;
  std::string what; // "exited with status 3", "restarted", "unhealthy", "not running (created)"
};

/// Judges a station from successive looks at its containers: up once every container the compose
/// file asks for has run for the settle window with no restart, no exit and no failed health
/// check; failed as soon as one exits, restarts or turns unhealthy, or when the timeout passes
/// first. A health check that has not judged yet ("starting") is no fault: some take their first
/// probe a minute after the start.
class StationGate {
public:
  enum class Verdict { Waiting, Up, Failed };

  StationGate(int64_t expected, GateSettings settings);

  /// Takes one look, made `elapsed` after the station was started.
  Verdict Observe(const StationReport &report, std::chrono::milliseconds elapsed);
  /// Says where the wait stands: "waiting for 13 containers: 11 running, 2 starting".
  std::string Progress() const;
  /// Says what came up: "13 containers running".
  std::string Summary() const;
  /// The containers that failed the station, filled once the verdict is `Failed`.
  const std::vector<ContainerFault> &Faults() const { return faults_; }

private:
  struct Seen {
    std::string startedAt;
    int64_t restarts = 0;
  };
  void judge(const ContainerReport &c);
  void timeOut(const StationReport &report);

  int64_t expected_;
  GateSettings settings_;
  std::map<std::string, Seen> seen_; // by container id
  std::vector<ContainerFault> faults_;
  std::optional<std::chrono::milliseconds> settledSince_;
  int64_t listed_ = 0;
  int64_t running_ = 0;
  int64_t starting_ = 0;
};

} // namespace kiv::engine
