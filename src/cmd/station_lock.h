#pragma once

#include <memory>
#include <string>

namespace kiv::cmd {

/// Where the runs that change the station take turns; /run is emptied at boot, so a lock never
/// outlives its holder's host uptime.
inline constexpr const char *kStationLockPath = "/run/kiv-installer.lock";

/// An exclusive hold on the station for one run; released when destroyed or when the process
/// ends, however it ends.
class StationLock {
public:
  /// Takes the lock without waiting; nothing, with the holder logged as an error, when another
  /// run holds it or the lock file cannot be used.
  static std::unique_ptr<StationLock> Take(const std::string &path = kStationLockPath);
  ~StationLock();
  StationLock(const StationLock &) = delete;
  StationLock &operator=(const StationLock &) = delete;

private:
  explicit StationLock(int fd) : fd_(fd) {}
  int fd_;
};

} // namespace kiv::cmd
