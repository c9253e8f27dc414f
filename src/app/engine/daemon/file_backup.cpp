/*
 * Snapshots files before they are rewritten and later puts that state back. Keep has to run before
 * the first write to a path, because it records what is on disk at that moment. RestoreAll then
 * walks the records and rewrites, relinks or removes accordingly. The records stay in place after
 * a restore, so a second RestoreAll would apply the same state again.
 */
#include "app/engine/daemon/file_backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ranges>

#include "app/engine/daemon/file_util.h"
#include "app/host/atomic_file.h"
#include "app/log/logger.h"

namespace kiv::engine {

namespace {

// Makes `path` the link it was, replacing whatever a run wrote there in one rename.
bool PutLinkBack(const std::string &path, const std::string &link, std::string *reason) {
  // Built beside the target so that the rename stays inside one directory. A leftover from an
  // earlier attempt is removed first, since symlink fails when the name is taken.
  std::string temporary = path + ".kiv-link";
  ::unlink(temporary.c_str());
  if (::symlink(link.c_str(), temporary.c_str()) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    *reason = "link " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

} // namespace

bool FileBackups::Keep(const std::string &path, std::string *reason) {
  // The first record wins: recording again after a write would take this run's own content for the
  // original.
  if (std::ranges::any_of(saved_, [&](const Saved &s) { return s.path == path; })) {
    return true;
  }
  Saved saved;
  saved.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // An error such as EACCES does not prove absence, and a record of absence makes RestoreAll
    // delete the path.
    if (errno != ENOENT) {
      *reason = path + ": " + std::strerror(errno);
      return false;
    }
    saved_.push_back(std::move(saved));
    return true;
  }
  if (!ReadWholeFile(path, &saved.content, reason)) {
    return false;
  }
  struct stat own {};
  if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    std::error_code ec;
    saved.link = std::filesystem::read_symlink(path, ec).string();
    saved.target = std::filesystem::canonical(path, ec).string();
    if (ec || saved.link.empty()) {
      *reason = path + ": " + ec.message();
      return false;
    }
  }
  saved.existed = true;
  saved.mode = st.st_mode & 07777;
  saved_.push_back(std::move(saved));
  return true;
}

bool FileBackups::RestoreAll() {
  auto &log = log::Get();
  bool ok = true;
  // Reverse iterators rather than std::views::reverse, which clang 14 (the fuzz build) cannot
  // compile against this libstdc++.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    const auto &saved = *it;
    std::string reason;
    if (saved.existed) {
      // A link goes back as the link it was, its target gets the bytes back.
      const std::string &file = saved.link.empty() ? saved.path : saved.target;
      // The bytes go to the target first; if that fails, the link at the path is left untouched.
      if (!host::WriteFileAtomic(file, saved.content, saved.mode, host::ModePolicy::Exact,
                                 &reason) ||
          (!saved.link.empty() && !PutLinkBack(saved.path, saved.link, &reason))) {
        log.Error("cannot put back %s: %s", saved.path, reason);
        ok = false;
        continue;
      }
    } else if (::unlink(saved.path.c_str()) != 0 && errno != ENOENT) {
      log.Error("cannot remove %s: %s", saved.path, std::strerror(errno));
      ok = false;
      continue;
    }
    log.Info("%s put back as it was before this run", saved.path);
  }
  return ok;
}

} // namespace kiv::engine
