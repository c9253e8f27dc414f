#include "app/host/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kiv::host {

namespace {

// mkstemp's name: the target's name behind a dot, then a dot and six letters or digits.
bool IsTemporaryOf(const std::string &name, const std::string &target) {
  const std::string prefix = "." + target + ".";
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) {
      return false;
    }
  }
  return true;
}

// A run killed between writing and renaming leaves its temporary file behind; the next write of
// the same file takes it away. Runs that write the same file do not overlap (they take turns on
// the station), so no temporary file found here is still being written.
void RemoveLeftTemporaries(const std::filesystem::path &target) {
  std::error_code ec;
  std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    if (IsTemporaryOf(entry.path().filename().string(), target.filename().string()) &&
        entry.is_regular_file(ec) && !entry.is_symlink(ec)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

} // namespace

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

bool WriteFileAtomic(const std::string &path, std::string_view content, mode_t mode,
                     ModePolicy policy, std::string *reason, std::optional<FileOwner> owner) {
  auto fail = [&](const std::string &what) {
    if (reason != nullptr) {
      *reason = what + ": " + std::strerror(errno);
    }
    return false;
  };
  // Only a regular file passes its mode on: a link planted in the target's place would lend the
  // new file the mode and owner of whatever it points to.
  struct stat existing {};
  bool exists = ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  mode_t finalMode = mode;
  if (exists && policy == ModePolicy::KeepExisting) {
    finalMode = existing.st_mode & 07777;
  }
  std::filesystem::path target(path);
  RemoveLeftTemporaries(target);
  std::string tmpl =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    return fail("open " + path);
  }
  auto cleanup = [&](const std::string &what) {
    int saved = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    errno = saved;
    return fail(what);
  };
  if (!WriteAll(fd, content)) {
    return cleanup("write " + path);
  }
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) {
    return cleanup("chown " + path);
  }
  if (!owner && exists && policy == ModePolicy::KeepExisting) {
    // Best effort: keeping the owner only matters for files someone else created.
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
      errno = 0;
    }
  }
  // After the owner: changing the owner clears the set-id bits a mode may carry.
  if (::fchmod(fd, finalMode) != 0) {
    return cleanup("chmod " + path);
  }
  if (::fsync(fd) != 0) {
    return cleanup("sync " + path);
  }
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

bool WriteFileAtomicAt(int dir, const std::string &name, const std::string &shown,
                       std::string_view content, mode_t mode, std::string *reason,
                       std::optional<FileOwner> owner) {
  auto fail = [&](const std::string &what) {
    if (reason != nullptr) {
      *reason = what + ": " + std::strerror(errno);
    }
    return false;
  };
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return fail("write " + shown);
  }
  std::string temporary;
  int fd = -1;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      break;
    }
    temporary = "." + name + ".";
    for (unsigned char r : random) {
      temporary += kLetters[r % (sizeof kLetters - 1)];
    }
    fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    return fail("open " + shown);
  }
  auto cleanup = [&](const std::string &what) {
    int saved = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    ::unlinkat(dir, temporary.c_str(), 0);
    errno = saved;
    return fail(what);
  };
  if (!WriteAll(fd, content)) {
    return cleanup("write " + shown);
  }
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) {
    return cleanup("chown " + shown);
  }
  // After the owner: changing the owner clears the set-id bits a mode may carry.
  if (::fchmod(fd, mode) != 0) {
    return cleanup("chmod " + shown);
  }
  if (::fsync(fd) != 0) {
    return cleanup("sync " + shown);
  }
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) {
    return cleanup("close " + shown);
  }
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    return cleanup("rename " + shown);
  }
  return true;
}

bool WriteFileAtomicInDirectory(const std::string &directory, const std::string &name,
                                std::string_view content, mode_t mode, std::string *reason) {
  const std::string path = directory + "/" + name;
  int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    if (reason != nullptr) {
      *reason = "open " + directory + ": " + std::strerror(errno);
    }
    return false;
  }
  bool ok = WriteFileAtomicAt(dir, name, path, content, mode, reason);
  int saved = errno;
  ::close(dir);
  errno = saved;
  return ok;
}

} // namespace kiv::host
