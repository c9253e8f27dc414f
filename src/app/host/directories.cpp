#include "app/host/directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/host/file_io.h"
#include "app/host/paths.h"
#include "app/log/logger.h"

namespace kiv::host {

bool PrepareAbsDirectory(const std::string &path, mode_t mode) {
  auto &logger = log::Get();
  logger.Debug("checking existence of directory %s", path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) {
    return true;
  }
  logger.Info("creating folder %s", path);
  std::string clean = CleanPath(path);
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = clean.find('/', pos + 1);
    partial = clean.substr(0, next);
    pos = next;
    if (partial.empty() || partial == "/") {
      continue;
    }
    if (::mkdir(partial.c_str(), mode) == 0) {
      // The mode must be exact whatever the file-creation mask is; set on the directory just
      // made, never on what a link in its place would name.
      int fd = ::open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int rc = fd < 0 ? -1 : ::fchmod(fd, mode);
      int err = errno;
      if (fd >= 0) {
        ::close(fd);
      }
      if (rc != 0) {
        logger.Error("folder %s not created: %s", path, SystemError("chmod", partial, err));
        return false;
      }
      continue;
    }
    int err = errno;
    struct stat existing {};
    if (err == EEXIST && ::stat(partial.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
      continue;
    }
    logger.Error("folder %s not created: %s", path, SystemError("mkdir", partial, err));
    return false;
  }
  return true;
}

namespace {

// Root, or the user this run is: no one else's folder is trusted with the rendered secrets.
bool TrustedOwner(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

std::string TrustedOwnerRule() {
  return ::geteuid() == 0 ? "owned by root and writable only by root"
                          : "owned by root or uid " + std::to_string(::geteuid()) +
                                " and writable only by its owner";
}

} // namespace

// Root writes the station's secrets into the render directory: anyone else who could write in
// it, or in a folder above it, could swap the files, the directory itself or a folder on the way
// for links between the writes. So the path is walked one name at a time from /, never through a
// link, and every folder on the way must be root's (or the invoking user's) and writable only by
// its owner. A folder above may be open to all with the sticky bit (/tmp, /var/tmp): there no
// one else can rename or remove what the run owns.
OpenDirectory OpenRenderDirectory(const std::string &dir) {
  auto &logger = log::Get();
  const std::string clean = CleanPath(dir);
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (clean.empty() || clean.front() != '/' || fd < 0) {
    logger.Error("cannot use the directory %s: %s", dir, "not an absolute path");
    if (fd >= 0) {
      ::close(fd);
    }
    return {};
  }
  std::string walked = "/";
  for (const std::string &name : PathNames(clean)) {
    struct stat above {};
    if (::fstat(fd, &above) != 0 || !TrustedOwner(above.st_uid) ||
        ((above.st_mode & 022) != 0 && (above.st_mode & S_ISVTX) == 0)) {
      ::close(fd);
      logger.Error("%s: the folder %s above it must be %s", dir, walked, TrustedOwnerRule());
      return {};
    }
    walked = JoinPath(walked, name);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(fd, name.c_str(), kFlags);
    int err = errno;
    if (next < 0 && err == ENOENT && ::mkdirat(fd, name.c_str(), 0751) == 0) {
      logger.Info("creating folder %s", walked);
      next = ::openat(fd, name.c_str(), kFlags);
      err = errno;
      // Exact whatever the file-creation mask is.
      if (next >= 0 && ::fchmod(next, 0751) != 0) {
        err = errno;
        ::close(next);
        next = -1;
      }
    } else if (next < 0 && err == ENOENT) {
      err = errno;
    }
    ::close(fd);
    if (next < 0) {
      logger.Error("cannot use the directory %s: %s", dir,
                   err == ELOOP || err == ENOTDIR ? walked + " is a link or no directory"
                                                  : SystemError("open", walked, err));
      return {};
    }
    fd = next;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !TrustedOwner(st.st_uid) || (st.st_mode & 022) != 0) {
    ::close(fd);
    logger.Error("%s must be %s", dir, TrustedOwnerRule());
    return {};
  }
  return OpenDirectory(fd, clean);
}

bool PrepareRenderDirectory(const std::string &dir) {
  return OpenRenderDirectory(dir).Valid();
}

bool PrepareDirectoryBelow(const std::string &root, const std::string &rel, mode_t mode) {
  std::string why;
  OpenDirectory below = OpenDirectory::Open(root, &why);
  if (!below.Valid()) {
    log::Get().Error("folder %s not created: %s", JoinPath(root, rel), why);
    return false;
  }
  return below.MakeDirectories(rel, mode);
}

// Empties a directory through its descriptor. The station's user owns some of these directories
// and may swap a subdirectory for a link while this runs: every name is removed or opened
// relative to its parent's descriptor and never followed, so nothing outside is touched.
bool RemoveEntriesBelow(int dirFd, int *err) {
  std::vector<std::string> names;
  int listFd = ::dup(dirFd);
  DIR *d = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (d == nullptr) {
    *err = errno;
    if (listFd >= 0) {
      ::close(listFd);
    }
    return false;
  }
  while (const dirent *e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") {
      names.push_back(n);
    }
  }
  ::closedir(d);
  for (const auto &n : names) {
    if (::unlinkat(dirFd, n.c_str(), 0) == 0 || errno == ENOENT) {
      continue;
    }
    if (errno != EISDIR && errno != EPERM) {
      *err = errno;
      return false;
    }
    int sub = ::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      *err = errno;
      return false;
    }
    bool emptied = RemoveEntriesBelow(sub, err);
    ::close(sub);
    if (!emptied) {
      return false;
    }
    if (::unlinkat(dirFd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      *err = errno;
      return false;
    }
  }
  return true;
}

bool CheckTrustedCaDirectory(const std::string &path, std::string *why) {
  // The engine relabels a mounted tree for SELinux, so a system tree must never be named.
  const std::string clean = CleanPath(path);
  for (const char *tree : {"/", "/etc", "/usr", "/var", "/boot", "/proc", "/sys", "/dev", "/run"}) {
    if (clean == tree) {
      *why = clean + " is a system tree";
      return false;
    }
  }
  struct stat st {};
  if (::lstat(clean.c_str(), &st) != 0) {
    *why = SystemError("stat", clean, errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = clean + " is a link or no directory";
    return false;
  }
  // Whoever can write in it plants CAs that every station container trusts.
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
    *why = clean + " must be owned by root and writable only by root";
    return false;
  }
  return true;
}

} // namespace kiv::host
