#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/api/station_api.h"
#include "app/api/synthetics_api.h"
#include "app/build/version.h"
#include "app/config/configuration.h"
#include "app/identity/identity.h"

namespace kiv::sanity {

/// The host facts and neighbours the checks consult; tests replace them.
struct SanityHost {
  std::function<std::string()> architecture; // kernel name, lower case
  std::function<int64_t()> numCpu;           // CPUs usable by the process
  std::function<bool(uint64_t &limit, std::string &why)> openFilesHardLimit;
  std::function<bool()> isRoot;
  std::function<bool(std::string &table, std::string &why)> mountInfo; // /proc/self/mountinfo
  std::function<bool()> checkStationId;
  std::function<api::Api *()> stationApi;
  std::function<api::SyntheticsApi *()> syntheticsApi;
  std::function<identity::Identity *()> identity;
  build::Info info;
};

/// Returns the real host for the configuration.
SanityHost DefaultSanityHost(config::Configuration &cfg);

/// The host's fitness checks, run once per process in a fixed order.
class Sanity {
public:
  /// `engineCheck` is the engine facade's check (false when the facade has no backend).
  Sanity(config::Configuration &cfg, std::function<bool()> engineCheck, SanityHost host);

  /// Runs the checks once, as one console step, and returns the cached outcome on later calls.
  bool Check();

  /// Checks the kernel name, the CPU count and the open-files limit.
  bool osCheck();
  /// Checks that the installer runs as root.
  bool rootCheck();
  /// Checks that the mount holding the installation passes mounts on, as the station's bind
  /// mounts with slave propagation need.
  bool mountCheck();
  /// Checks the request timeout, environment, build kind, station kinds and station id.
  bool configCheck();
  /// Checks that the installer is at least the latest published version.
  bool apiCheck();
  /// Checks that the synthetics API client exists and its probe passes.
  bool syntheticsApiCheck();
  /// Checks that the one-time token and the identity files agree.
  bool identityCheck();

  bool loaded = true;
  bool checked = false;
  bool result = false;

private:
  config::Configuration &cfg_;
  std::function<bool()> engineCheck_;
  SanityHost host_;
};

/// Returns the process-wide checks, made on first use with the engine facade; nullptr when there
/// is no facade (the engine has logged why) or no configuration.
Sanity *Load();

/// Runs the process-wide checks; false with "cannot load sanity engine" when they cannot be made.
bool Check();

} // namespace kiv::sanity
