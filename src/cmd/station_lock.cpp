#include "cmd/station_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/log/logger.h"

namespace kiv::cmd {

namespace {

std::string HolderOf(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) {
    pid.pop_back();
  }
  return pid.empty() ? "unknown" : pid;
}

} // namespace

std::unique_ptr<StationLock> StationLock::Take(const std::string &path) {
  auto &log = log::Get();
  // Not following a link keeps another user's symlink from pointing the truncation elsewhere.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log.Error("cannot open the installer lock %s: %s", path, std::strerror(errno));
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      log.Error("another kiv-installer run (pid %s) is changing the station: wait for it to finish",
                HolderOf(fd));
    } else {
      log.Error("cannot lock the installer lock %s: %s", path, std::strerror(err));
    }
    ::close(fd);
    return nullptr;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the pid; only the message of a waiting run is poorer.
    log.Debug("cannot write the pid into the installer lock: %s", std::strerror(errno));
  }
  return std::unique_ptr<StationLock>(new StationLock(fd));
}

StationLock::~StationLock() {
  ::close(fd_);
}

} // namespace kiv::cmd
