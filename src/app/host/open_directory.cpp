/*
 * Holds a folder open and reaches everything below it through descriptors. Relative paths are
 * split by PathNames, which resolves ".." beforehand, and each folder is then opened from the one
 * before it. The walks start on a duplicate of the held descriptor, so they can close each step
 * while the object stays usable. Writing and the missing check share one parent lookup and depend
 * on the errno it leaves.
 */
#include "app/host/open_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "app/host/paths.h"
#include "app/log/logger.h"

namespace kiv::host {
namespace {

constexpr int kFolderNoFollow = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

} // namespace

OpenDirectory::OpenDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

OpenDirectory::OpenDirectory(OpenDirectory &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OpenDirectory &OpenDirectory::operator=(OpenDirectory &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OpenDirectory::~OpenDirectory() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

OpenDirectory OpenDirectory::Open(const std::string &path, std::string *reason) {
  int fd = ::open(path.c_str(), kFolderNoFollow);
  // Callers may pass a null reason, here and in Write, when they need no message.
  if (fd < 0 && reason != nullptr) {
    *reason = errno == ELOOP || errno == ENOTDIR ? path + " is a link or no directory"
                                                 : "open " + path + ": " + std::strerror(errno);
  }
  return fd < 0 ? OpenDirectory() : OpenDirectory(fd, path);
}

std::string OpenDirectory::PathOf(std::string_view rel) const {
  return JoinPath(path_, rel);
}

bool OpenDirectory::MakeDirectories(const std::string &rel, mode_t mode) const {
  auto &logger = log::Get();
  const std::string target = PathOf(rel);
  int fd = ::dup(fd_);
  std::string walked = path_;
  for (const std::string &name : PathNames(rel)) {
    walked = JoinPath(walked, name);
    // Creation is tried first and EEXIST accepted, so there is no gap between a check and the
    // creation. The open that follows is what rejects an existing link or plain file.
    bool made = fd >= 0 && ::mkdirat(fd, name.c_str(), mode) == 0;
    int err = errno;
    int next = made || err == EEXIST ? ::openat(fd, name.c_str(), kFolderNoFollow) : -1;
    // When the open was tried and failed, its errno replaces that of mkdirat, which would be
    // EEXIST or stale.
    err = next < 0 && (made || err == EEXIST) ? errno : err;
    if (fd >= 0) {
      ::close(fd);
    }
    if (next < 0) {
      logger.Error("folder %s not created: %s", target,
                   err == ELOOP || err == ENOTDIR ? walked + " is a link or no directory"
                                                  : "mkdir " + walked + ": " + std::strerror(err));
      return false;
    }
    // The mode must be exact whatever the file-creation mask is.
    if (made && ::fchmod(next, mode) != 0) {
      err = errno;
      ::close(next);
      logger.Error("folder %s not created: %s", target,
                   "chmod " + walked + ": " + std::strerror(err));
      return false;
    }
    fd = next;
  }
  // Reached with a bad descriptor only if `rel` has no names and dup failed; otherwise the loop
  // has already returned.
  if (fd < 0) {
    logger.Error("folder %s not created: %s", target, "dup " + path_ + ": " + std::strerror(errno));
    return false;
  }
  ::close(fd);
  return true;
}

int OpenDirectory::openParent(const std::string &rel, std::string *name) const {
  std::vector<std::string> names = PathNames(rel);
  // A path such as "" or "/" names the held folder itself, so there is no last name to hand back.
  if (names.empty()) {
    errno = EINVAL;
    return -1;
  }
  *name = names.back();
  names.pop_back();
  int fd = ::dup(fd_);
  // For "a/b/c" this opens "a", then "b" from it, and returns the descriptor of "b" with the name
  // "c". The caller must close it.
  for (const std::string &folder : names) {
    if (fd < 0) {
      return -1;
    }
    int next = ::openat(fd, folder.c_str(), kFolderNoFollow);
    int err = errno;
    ::close(fd);
    // close may change errno, which the callers read to explain a failed openat.
    errno = err;
    fd = next;
  }
  return fd;
}

bool OpenDirectory::Write(const std::string &rel, std::string_view content, mode_t mode,
                          std::string *reason, std::optional<FileOwner> owner) const {
  const std::string shown = PathOf(rel);
  std::string name;
  int parent = openParent(rel, &name);
  if (parent < 0) {
    if (reason != nullptr) {
      *reason = "open " + shown + ": " +
                (errno == ELOOP || errno == ENOTDIR ? std::string("a folder on the way is a link "
                                                                  "or no directory")
                                                    : std::string(std::strerror(errno)));
    }
    return false;
  }
  bool ok = WriteFileAtomicAt(parent, name, shown, content, mode, reason, owner);
  ::close(parent);
  return ok;
}

bool OpenDirectory::Missing(const std::string &rel) const {
  std::string name;
  int parent = openParent(rel, &name);
  if (parent < 0) {
    // A plain file or link among the folders gives another errno and so counts as present, as does
    // an empty `rel` with its EINVAL.
    return errno == ENOENT;
  }
  struct stat st {};
  // errno is tested before the close below can overwrite it.
  bool missing = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  ::close(parent);
  return missing;
}

} // namespace kiv::host
