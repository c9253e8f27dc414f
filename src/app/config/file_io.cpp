/*
 * Reads whole files through plain system calls and tells a missing path from one that merely
 * cannot be examined.
 */
#include "app/config/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv::config {

bool ReadFileText(const std::string &path, std::string *content, std::string *reason) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  // Pieces gather here first, so a read that fails halfway leaves the caller's content untouched.
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      *reason = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *content = std::move(out);
  return true;
}

bool PathMissing(const std::string &path) {
  struct stat st {};
  // Other errors, such as a denied parent directory, count as not missing.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

} // namespace kiv::config
