#include "app/images/archive_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kiv::images {

namespace {

// The invoking user: the one sudo ran the installer for, else whoever runs it.
bool InvokingUser(uid_t uid) {
  if (uid == 0 || uid == ::getuid() || uid == ::geteuid()) {
    return true;
  }
  const char *sudo = std::getenv("SUDO_UID");
  if (sudo == nullptr || *sudo == '\0') {
    return false;
  }
  char *end = nullptr;
  unsigned long value = std::strtoul(sudo, &end, 10);
  return *end == '\0' && static_cast<uid_t>(value) == uid;
}

std::optional<std::string> Refusal(const struct stat &st) {
  if (S_ISLNK(st.st_mode)) {
    return "it is a symbolic link; give the file it points to";
  }
  if (S_ISFIFO(st.st_mode)) {
    return "it is a FIFO, not a regular file";
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    return "it is a device, not a regular file";
  }
  if (S_ISDIR(st.st_mode)) {
    return "it is a directory, not a regular file";
  }
  if (!S_ISREG(st.st_mode)) {
    return "it is not a regular file";
  }
  if (!InvokingUser(st.st_uid)) {
    return "it belongs to user " + std::to_string(st.st_uid) +
           ", neither root nor the user who runs the installer";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "it can be written by its group or by others (chmod go-w)";
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> ArchivePathRefusal(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::string(std::strerror(errno));
  }
  return Refusal(st);
}

std::unique_ptr<ArchiveFile> ArchiveFile::Open(const std::string &path, std::string *why) {
  if (auto refusal = ArchivePathRefusal(path)) {
    *why = *refusal;
    return nullptr;
  }
  // Non-blocking, so that a FIFO or a device put in the file's place meanwhile does not hold
  // the run; the checks below refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ELOOP ? "it is a symbolic link; give the file it points to"
                          : std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  std::optional<std::string> refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = std::strerror(errno);
  } else {
    refusal = Refusal(st);
  }
  int flags = refusal ? 0 : ::fcntl(fd, F_GETFL);
  if (!refusal && (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    refusal = std::strerror(errno);
  }
  if (refusal) {
    *why = *refusal;
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ArchiveFile>(new ArchiveFile(path, fd, static_cast<uint64_t>(st.st_size)));
}

ArchiveFile::~ArchiveFile() { ::close(fd_); }

ssize_t ArchiveFile::ReadAt(char *buf, size_t n, uint64_t offset) const {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0) {
      return -1;
    }
    if (r == 0) {
      break;
    }
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

} // namespace kiv::images
