#include "cmd/private_directory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/host/directories.h"
#include "app/host/paths.h"
#include "app/interrupt/interrupt.h"
#include "app/log/logger.h"

namespace kiv::cmd {

PrivateDirectory::PrivateDirectory(const std::string &prefix, const std::string &purpose,
                                   const std::string &base) {
  auto &logger = log::Get();
  // $TMPDIR may be another user's: the base is root's own, and checked on its descriptor.
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    logger.Error("cannot create a private directory for %s: mkdir %s: %s", purpose, base,
                 std::strerror(errno));
    return;
  }
  baseFd_ = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (baseFd_ < 0 || ::fstat(baseFd_, &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    logger.Error("cannot create a private directory for %s: %s must be a directory owned by root "
                 "and writable only by root",
                 purpose, base);
    if (baseFd_ >= 0) {
      ::close(baseFd_);
      baseFd_ = -1;
    }
    return;
  }
  // The base is checked and no one else can change it, so its path names what was checked.
  std::string pattern = host::JoinPath(base, prefix + ".XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    logger.Error("cannot create a private directory for %s: mkdtemp %s: %s", purpose, pattern,
                 std::strerror(errno));
    ::close(baseFd_);
    baseFd_ = -1;
    return;
  }
  path_ = pattern;
  name_ = pattern.substr(pattern.rfind('/') + 1);
  // Secrets may land here: a second signal, which skips the destructors, removes it too.
  interrupt::RemoveOnHardExit(path_);
}

PrivateDirectory::~PrivateDirectory() {
  if (baseFd_ < 0) {
    return;
  }
  if (!name_.empty()) {
    int fd = ::openat(baseFd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = 0;
    bool ok = fd >= 0 && host::RemoveEntriesBelow(fd, &err);
    if (fd >= 0) {
      ::close(fd);
    }
    if (!ok || ::unlinkat(baseFd_, name_.c_str(), AT_REMOVEDIR) != 0) {
      log::Get().Warn("private directory %s not removed: %s", path_,
                      std::strerror(err != 0 ? err : errno));
    }
    interrupt::Release(path_);
  }
  ::close(baseFd_);
}

} // namespace kiv::cmd
