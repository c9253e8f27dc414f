/*
 * Creates, fills, reads and removes what lies below the installation directory, with callers
 * naming most things by a relative path that InstallationFile completes. The Kerberos copy is one
 * routine with two destinations, the installation itself or an already open directory, supplied as
 * callbacks. The asset and identity directories are handed to the station's user, who can then
 * change what is in them, so the owner change and the recursive removal open a directory without
 * following a link, and identity files are read with an owner check and a size cap.
 */
#include "app/config/files.h"
#include "app/host/directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "app/config/installation_paths.h"
#include "app/host/atomic_file.h"
#include "app/host/file_io.h"
#include "app/host/paths.h"
#include "app/log/logger.h"

namespace kiv::config {
namespace {

bool Exists(const std::string &path) {
  struct stat st {};
  // lstat makes a dangling link count as present. So does any error other than ENOENT: the
  // removers then go on and report the real reason instead of claiming success for a path they
  // could not examine.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Walks a directory (itself first, then its entries in name order, depth first) and stops at
// the first entry the visitor rejects.
template <class F> bool WalkSorted(const std::string &path, F &visit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // The visitor gets the error code with a zeroed status and decides whether the walk goes on,
    // so it must look at the code before the status.
    return visit(path, st, errno);
  }
  if (!visit(path, st, 0)) {
    return false;
  }
  // The status comes from lstat, so a link to a directory is visited but not entered, and links
  // cannot lead the walk in a circle.
  if (!S_ISDIR(st.st_mode)) {
    return true;
  }
  // Names are collected and the stream is closed before going deeper, so one directory stream at
  // most is open however deep the tree is.
  std::vector<std::string> names;
  if (DIR *dir = ::opendir(path.c_str())) {
    while (auto *e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") {
        names.push_back(n);
      }
    }
    ::closedir(dir);
  } else {
    log::Get().Error("cannot access directory %s: %s", path, std::strerror(errno));
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const auto &n : names) {
    if (!WalkSorted(path + "/" + n, visit)) {
      return false;
    }
  }
  return true;
}

std::string RelativeTo(const std::string &path, const std::string &base) {
  // Works on the text alone, without touching the disk: "/etc/krb5.conf.d/a" relative to "/etc"
  // gives "krb5.conf.d/a".
  return std::filesystem::path(path).lexically_relative(base).string();
}

} // namespace

bool PrepareDirectory(const Configuration &cfg, const std::string &rel, mode_t mode) {
  return host::PrepareAbsDirectory(InstallationFile(cfg, rel), mode);
}

bool PrepareInstallationDirectory(const Configuration &cfg) {
  return host::PrepareAbsDirectory(cfg.application.installationPath, 0751);
}

bool PrepareAssetDirectory(const Configuration &cfg) {
  // The order matters: the owner change opens the directory, so it has to exist by then, and a
  // failed creation skips it.
  return PrepareDirectory(cfg, cfg.application.assetPath, 0755) &&
         changeDirectoryOwner(cfg, cfg.application.assetPath);
}

bool PrepareLogsDirectory(const Configuration &cfg) {
  return PrepareDirectory(cfg, cfg.application.logsPath, 0755);
}

bool PrepareIdentityDirectory(const Configuration &cfg) {
  return PrepareDirectory(cfg, cfg.identity.path, 0755) &&
         changeDirectoryOwner(cfg, cfg.identity.path);
}

bool PrepareBrowsersDirectory(const Configuration &cfg) {
  return PrepareDirectory(cfg, cfg.application.browsersPath, 0755);
}

bool changeDirectoryOwner(const Configuration &cfg, const std::string &rel) {
  auto &logger = log::Get();
  std::string path = InstallationFile(cfg, rel);
  // The directory is handed to the station's user, who may later put a link in its place: it is
  // opened without following one and changed by the descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // Saved at once, because close and the logger may overwrite errno. With these open flags,
    // ELOOP or ENOTDIR can mean that a link or a file stands in the directory's place, and the
    // message says so.
    int err = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    logger.Error(
        "cannot get the owner of the directory %s: %s", path,
        host::SystemError(err == ELOOP || err == ENOTDIR ? "open (not a directory)" : "stat", path,
                          err));
    return false;
  }
  const auto uid = static_cast<uid_t>(cfg.application.userId);
  const auto gid = static_cast<gid_t>(cfg.application.groupId);
  // With the right owner already in place there is nothing to change or log, so repeated runs stay
  // quiet here.
  if (st.st_uid == uid && st.st_gid == gid) {
    ::close(fd);
    return true;
  }
  logger.Info("changing owner of the directory %s from %d:%d to %d:%d", path, st.st_uid, st.st_gid,
              cfg.application.userId, cfg.application.groupId);
  int rc = 0;
  do {
    rc = ::fchown(fd, uid, gid);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    logger.Error("cannot change owner of the directory %s: %s", path,
                 host::SystemError("chown", path, err));
    return false;
  }
  return true;
}

namespace {

// A copy is never readable by more than its source: a host file kept from others stays so.
bool ReadForCopy(const std::string &source, std::string *content, mode_t *mode) {
  std::string why;
  if (!host::ReadFileText(source, content, &why)) {
    log::Get().Error("cannot read file %s: %s", source, why);
    return false;
  }
  // Masking with 0644 drops execute bits and write access for group and others: 0755 and 0664
  // become 0644, while 0600 stays 0600. If the status cannot be had after the read, the copy is
  // kept to its owner.
  struct stat st {};
  *mode = ::stat(source.c_str(), &st) == 0 ? (st.st_mode & 0644) : 0600;
  return true;
}

// Where the Kerberos copy lands: folders and files named relative to the installation
// directory (or to the directory a station is rendered into).
struct CopyDestination {
  std::function<bool(const std::string &rel)> makeDirectory;
  std::function<bool(const std::string &source, const std::string &rel)> copy;
};

bool CopyKerberosTo(const Configuration &cfg, const std::string &etcDir,
                    const CopyDestination &to) {
  // Nothing to copy is a success, so callers can call this for every station without checking the
  // type first.
  if (cfg.type.isPublic || !cfg.network.kerberos) {
    return true;
  }
  auto &logger = log::Get();
  const std::string sourceFile = host::JoinPath(etcDir, "krb5.conf");
  const std::string sourceDir = host::JoinPath(etcDir, "krb5.conf.d");
  const std::string &kerberos = cfg.application.kerberosPath;
  struct stat st {};
  // Only a missing file is reported here. Any other error falls through to the copy below, which
  // has to read the same file and reports its own failure.
  if (::stat(sourceFile.c_str(), &st) != 0 && errno == ENOENT) {
    logger.Error("no kerberos configuration found");
    return false;
  }
  logger.Info("copying kerberos configuration");
  // The directory is made before the file that goes in it. With the default settings the copy
  // lands at "kerberos/krb5.conf".
  if (!to.makeDirectory(kerberos) ||
      !to.copy(sourceFile, host::JoinPath(kerberos, RelativeTo(sourceFile, etcDir)))) {
    return false;
  }
  if (::stat(sourceDir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      // The containers mount the directory all the same, and Podman refuses a bind mount whose
      // host side is missing (Docker would create it, owned by root): an empty one stands in.
      logger.Info("directory %s doesn't exist, mounting an empty one", sourceDir);
      return to.makeDirectory(host::JoinPath(kerberos, RelativeTo(sourceDir, etcDir)));
    }
    logger.Error("cannot access directory %s: %s", sourceDir,
                 host::SystemError("stat", sourceDir, errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    logger.Error("cannot copy %s - not a directory", sourceDir);
    return false;
  }
  logger.Debug("copying %s recursively to %s", sourceDir, kerberos);
  // The walk hands over a directory before its entries, so each destination directory exists by
  // the time a file is copied into it. Returning false ends the whole walk.
  auto visit = [&](const std::string &path, const struct stat &entry, int err) {
    if (err != 0) {
      logger.Error("cannot access directory %s: %s", path, host::SystemError("lstat", path, err));
      return false;
    }
    std::string dest = host::JoinPath(kerberos, RelativeTo(path, etcDir));
    if (S_ISDIR(entry.st_mode)) {
      return to.makeDirectory(dest);
    }
    // A link is copied as the content of its target under the link's own name, so the copy does
    // not depend on a path that may not exist inside a container.
    if (S_ISLNK(entry.st_mode)) {
      std::error_code ec;
      std::filesystem::path target = std::filesystem::read_symlink(path, ec);
      if (ec) {
        logger.Error("cannot read file %s: %s", path, ec.message());
        return false;
      }
      // A relative target is relative to the link's own directory, not to the working directory.
      if (target.is_relative()) {
        target = std::filesystem::path(path).parent_path() / target;
      }
      // A link /etc/krb5.conf.d/a to ../x is read from /etc/krb5.conf.d/../x, which is /etc/x, and
      // still lands at "krb5.conf.d/a" below the Kerberos directory.
      return to.copy(target.string(), dest);
    }
    return to.copy(path, dest);
  };
  // A walk cut short leaves an incomplete copy that the containers would mount: that is a
  // failure, so the caller stops instead of going on as if the copy were whole.
  return WalkSorted(sourceDir, visit);
}

} // namespace

bool copyFile(const Configuration &cfg, const std::string &source, const std::string &destRel) {
  std::string content;
  mode_t mode = 0;
  // The source is read in full before the destination is touched, so an unreadable source leaves
  // an earlier copy as it was.
  if (!ReadForCopy(source, &content, &mode)) {
    return false;
  }
  std::string dest = InstallationFile(cfg, destRel);
  std::string why;
  if (!host::WriteFileAtomic(dest, content, mode, host::ModePolicy::Exact, &why)) {
    log::Get().Error("cannot write config file %s: %s", dest, why);
    return false;
  }
  return true;
}

bool CopyKerberosConfig(const Configuration &cfg, const std::string &etcDir) {
  // Both callbacks place their relative paths below the installation directory. They capture cfg
  // by reference, which is enough because they are used only during this call.
  return CopyKerberosTo(cfg, etcDir,
                        {[&](const std::string &rel) { return PrepareDirectory(cfg, rel, 0755); },
                         [&](const std::string &source, const std::string &rel) {
                           return copyFile(cfg, source, rel);
                         }});
}

bool CopyKerberosConfigInto(const Configuration &cfg, const host::OpenDirectory &into,
                            const std::string &etcDir) {
  // Here every destination goes through the open directory, so the installation path in cfg plays
  // no part. The rules on what is copied and with which permission bits are the same as for an
  // installation.
  return CopyKerberosTo(cfg, etcDir,
                        {[&](const std::string &rel) { return into.MakeDirectories(rel, 0755); },
                         [&](const std::string &source, const std::string &rel) {
                           std::string content;
                           mode_t mode = 0;
                           std::string why;
                           if (!ReadForCopy(source, &content, &mode)) {
                             return false;
                           }
                           if (!into.Write(rel, content, mode, &why)) {
                             log::Get().Error("cannot write config file %s: %s", into.PathOf(rel),
                                              why);
                             return false;
                           }
                           return true;
                         }});
}

bool remove(const Configuration &cfg, const std::string &rel) {
  auto &logger = log::Get();
  std::string path = InstallationFile(cfg, rel);
  logger.Debug("removing config file %s", path);
  if (!Exists(path)) {
    logger.Debug("config file %s doesn't exist", path);
    return true;
  }
  std::error_code ec;
  // A link is removed itself, not its target. If the file vanishes after the check above, this
  // call sets no error and the result is still success.
  std::filesystem::remove(path, ec);
  if (ec) {
    logger.Error("cannot remove %s: %s", path, host::SystemError("remove", path, ec.value()));
    return false;
  }
  return true;
}

bool removeDirectoryRecursively(const Configuration &cfg, const std::string &rel) {
  auto &logger = log::Get();
  std::string path = InstallationFile(cfg, rel);
  logger.Debug("removing directory %s recursively", path);
  if (!Exists(path)) {
    logger.Debug("directory %s doesn't exist", path);
    return true;
  }
  int err = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool ok = false;
  if (fd < 0) {
    // A link or a file in the directory's place goes as it is.
    err = errno;
    ok = (err == ELOOP || err == ENOTDIR) && ::unlink(path.c_str()) == 0;
    // After a failed unlink errno holds the reason. When the open failed for another cause, unlink
    // was not tried and the open's own error is reported.
    err = ok ? 0 : (err == ELOOP || err == ENOTDIR ? errno : err);
  } else {
    // The contents go through the descriptor, so swapping the path for a link meanwhile cannot
    // redirect the deletion. The emptied directory itself can only be removed by its path.
    ok = host::RemoveEntriesBelow(fd, &err);
    ::close(fd);
    // A directory that is already gone counts as removed. rmdir refuses one that is not empty, so
    // an entry added in the meantime shows up as a failure.
    if (ok && ::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      err = errno;
      ok = false;
    }
  }
  if (!ok) {
    logger.Error("cannot remove %s recursively: %s", path,
                 host::SystemError("unlinkat", path, err));
    return false;
  }
  return true;
}

std::string GetIdentityFilePath(const Configuration &cfg, const std::string &name) {
  // With the default settings the name "ca.pem" gives /opt/kiv/identity/ca.pem.
  return host::JoinPath(cfg.application.installationPath, cfg.identity.path, name);
}

host::OwnedRead ReadIdentityFile(const Configuration &cfg, const std::string &name) {
  // A container with the directory mounted can leave a huge (or sparse) file there: read no more
  // than the cap and one byte, so that a longer one is known and refused.
  constexpr size_t kMaxIdentityFile = size_t{1} << 20;
  std::string path = GetIdentityFilePath(cfg, name);
  // The accepted owners are root and the station's user. The cap is 1048576 bytes and up to
  // 1048577 are asked for, so a file of exactly 1 MiB passes and one byte more is refused.
  host::OwnedRead read = host::ReadOwnedFile(path, {0, static_cast<uid_t>(cfg.application.userId)},
                                             kMaxIdentityFile + 1);
  if (read.status == host::OwnedRead::Status::Ok &&
      (read.cut || read.content.size() > kMaxIdentityFile)) {
    read.status = host::OwnedRead::Status::Refused;
    // The partial content is dropped, so a caller cannot take the beginning of an oversized file
    // for the whole.
    read.content.clear();
    read.why = "larger than 1 MiB";
  }
  // Only these two statuses get the path put in front of the reason; for the others it is passed
  // on unchanged.
  if (read.status == host::OwnedRead::Status::Missing ||
      read.status == host::OwnedRead::Status::Refused) {
    read.why = path + ": " + read.why;
  }
  return read;
}

std::string GetTrustedCaBundle(const Configuration &cfg) {
  host::OwnedRead read = ReadIdentityFile(cfg, cfg.identity.ca);
  // A missing file and an unreadable one differ only in the logged message; the caller gets an
  // empty string for both.
  if (read.status == host::OwnedRead::Status::Missing) {
    log::Get().Error("cannot find the trusted CA bundle file: %s", read.why);
    return {};
  }
  if (read.status != host::OwnedRead::Status::Ok) {
    log::Get().Error("cannot read the trusted CA bundle file: %s", read.why);
    return {};
  }
  // A returned member is not moved by itself, so without the explicit move the bundle would be
  // copied.
  return std::move(read.content);
}

bool IdentityHasAllCerts(const Configuration &cfg) {
  struct Check {
    const std::string &name;
    const char *message;
  };
  const Check checks[] = {
      {cfg.identity.ca, "trusted CA bundle file %s is missing"},
      {cfg.identity.cert, "identity cert file %s is missing"},
      {cfg.identity.key, "identity key file %s is missing"},
      {cfg.identity.location, "identity id file %s is missing"},
  };
  bool all = true;
  // The loop does not stop at the first gap, so one call logs every missing file. Any stat failure
  // counts as missing, and only presence is checked, not what the files hold.
  for (const auto &c : checks) {
    std::string path = GetIdentityFilePath(cfg, c.name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      log::Get().Info(c.message, path);
      all = false;
    }
  }
  return all;
}

} // namespace kiv::config
