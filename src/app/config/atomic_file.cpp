/*
 * Builds the new content in a temporary sibling, in the order write, mode, owner, sync, close,
 * rename, and touches the target only with that last rename, so a failure before it has only the
 * temporary file to remove.
 */
#include "app/config/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kiv::config {

bool WriteFileAtomic(const std::string &path, std::string_view content, mode_t mode,
                     ModePolicy policy, std::string *reason) {
  auto fail = [&](const std::string &what) {
    if (reason != nullptr) {
      *reason = what + ": " + std::strerror(errno);
    }
    return false;
  };
  struct stat existing {};
  bool exists = ::stat(path.c_str(), &existing) == 0;
  mode_t finalMode = mode;
  if (exists && policy == ModePolicy::KeepExisting) {
    // The mask drops the file type bits of st_mode: 0100640 becomes 0640.
    finalMode = existing.st_mode & 07777;
  }
  std::filesystem::path target(path);
  std::string tmpl =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp replaces the X's in tmpl in place, so the later unlink and rename calls use the real
  // name.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    return fail("open " + path);
  }
  auto cleanup = [&](const std::string &what) {
    // close and unlink may overwrite errno, which fail still has to read.
    int saved = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    errno = saved;
    return fail(what);
  };
  const char *p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return cleanup("write " + path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fchmod(fd, finalMode) != 0) {
    return cleanup("chmod " + path);
  }
  if (exists && policy == ModePolicy::KeepExisting) {
    // Best effort: keeping the owner only matters for files someone else created.
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
      errno = 0;
    }
  }
  if (::fsync(fd) != 0) {
    return cleanup("sync " + path);
  }
  // cleanup is not used from here on, because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(tmpl.c_str());
    errno = saved;
    return fail("close " + path);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmpl.c_str());
    errno = saved;
    return fail("rename " + path);
  }
  return true;
}

} // namespace kiv::config
