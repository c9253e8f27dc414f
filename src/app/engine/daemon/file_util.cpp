/*
 * Small helpers for reading files, creating directories and handling path text. Reading and
 * creating talk to the system and describe a failure in *reason, while ParentDirectory and
 * JoinPaths work on the string alone and never look at the disk.
 */
#include "app/engine/daemon/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kiv::engine {

// False means "exists or cannot tell": a status refused with EACCES is not counted as missing.
bool PathKnownMissing(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool MakeDirectories(const std::string &path, mode_t mode, std::string *reason) {
  std::string built;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    // Each round takes a longer prefix: "/etc/docker" gives "" (skipped), "/etc", then
    // "/etc/docker".
    built = path.substr(0, next);
    pos = next == std::string::npos ? path.size() + 1 : next + 1;
    if (built.empty()) {
      continue;
    }
    // Existing directories keep their mode. EEXIST is also reported for a plain file, which the
    // check after the loop catches.
    if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) {
      *reason = "mkdir " + built + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *reason = "mkdir " + path + ": not a directory";
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string &path, std::string *content, std::string *reason) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  // Collected locally, so *content keeps its old value when a read fails halfway.
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      *reason = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (got == 0) {
      break;
    }
    text.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  *content = std::move(text);
  return true;
}

std::string ParentDirectory(const std::string &path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string JoinPaths(const std::string &a, const std::string &b) {
  std::string joined = a.empty() ? b : (b.empty() ? a : a + "/" + b);
  if (joined.empty()) {
    return "";
  }
  // Purely textual: "/etc/docker/" with "../x/" becomes "/etc/x". Normalizing can leave a trailing
  // slash, which the loop strips, sparing the root "/".
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') {
    clean.pop_back();
  }
  return clean;
}

} // namespace kiv::engine
