/*
 * Reads files whole or by their tail. Both readers share one loop that returns the errno of a
 * failed read, so closing the descriptor afterwards cannot change the reported cause. The
 * owner-checked reader opens first and judges the descriptor with fstat, so type, link count and
 * owner belong to the very file it then reads.
 */
#include "app/host/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv::host {

namespace {

// Reads to the end of `fd`, keeping at most the last `limit` bytes (`cut` tells when more came);
// returns 0 or the errno of the failed read.
int ReadToEnd(int fd, size_t limit, std::string *content, bool *cut) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return errno;
    }
    if (n == 0) {
      return 0;
    }
    content->append(buf, static_cast<size_t>(n));
    // A file that grows while it is read stays within the bound.
    if (content->size() > limit) {
      // Trimming after each read bounds memory to the limit plus one buffer: with limit 100, 100
      // bytes held and 50 more read, the oldest 50 go.
      content->erase(0, content->size() - limit);
      *cut = true;
    }
  }
}

} // namespace

std::string SystemError(const std::string &op, const std::string &path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

bool ReadFileText(const std::string &path, std::string *content, std::string *reason) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  // Filled apart from `*content`, which therefore keeps its old value when a read fails.
  std::string out;
  bool cut = false;
  int err = ReadToEnd(fd, out.max_size(), &out, &cut);
  ::close(fd);
  if (err != 0) {
    *reason = "read " + path + ": " + std::strerror(err);
    return false;
  }
  *content = std::move(out);
  return true;
}

OwnedRead ReadOwnedFile(const std::string &path, const std::vector<uid_t> &owners, size_t limit) {
  OwnedRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    // ENOTDIR counts as missing too: a name on the way is a plain file, so nothing can exist below
    // it.
    out.status = err == ENOENT || err == ENOTDIR ? OwnedRead::Status::Missing
                 : err == ELOOP                  ? OwnedRead::Status::Refused
                                                 : OwnedRead::Status::Failed;
    out.why = err == ELOOP ? "a link" : std::strerror(err);
    return out;
  }
  auto refuse = [&](std::string why) {
    ::close(fd);
    out.status = OwnedRead::Status::Refused;
    out.why = std::move(why);
    return out;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    // The status stays Failed, its initial value, as it does after a failed read below.
    out.why = std::strerror(err);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    return refuse("a directory");
  }
  if (!S_ISREG(st.st_mode)) {
    return refuse("not a regular file");
  }
  if (st.st_nlink != 1) {
    return refuse("a file with more than one name (a hard link)");
  }
  // An empty owner list matches nobody, so every file is refused.
  bool owned = false;
  for (uid_t uid : owners) {
    owned = owned || st.st_uid == uid;
  }
  if (!owned) {
    return refuse("owned by another user (uid " + std::to_string(st.st_uid) + ")");
  }
  // Reads of a regular file do not block; the flag was only there to open a FIFO safely.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Skips what would be trimmed anyway: size 1000 with limit 100 starts at 900. If the seek fails,
  // reading starts at 0 and ReadToEnd still keeps only the tail.
  if (static_cast<size_t>(st.st_size) > limit) {
    out.cut = ::lseek(fd, st.st_size - static_cast<off_t>(limit), SEEK_SET) >= 0;
  }
  int err = ReadToEnd(fd, limit, &out.content, &out.cut);
  ::close(fd);
  if (err != 0) {
    out.content.clear();
    out.why = "read " + path + ": " + std::strerror(err);
    return out;
  }
  out.status = OwnedRead::Status::Ok;
  return out;
}

bool PathMissing(const std::string &path) {
  struct stat st {};
  // Other failures, such as a folder that may not be searched, do not count as missing.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

} // namespace kiv::host
