/*
 * Copies a file's content and mode before a change, so that the copy can be written back later.
 * Keep has to run before a path is first changed, because RestoreAll can bring back only what Keep
 * has read. Both share saved_, filled in call order and undone from its end.
 */
#include "app/engine/file_backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ranges>

#include "app/config/atomic_file.h"
#include "app/engine/file_util.h"
#include "app/log/logger.h"

namespace kiv::engine {

bool FileBackups::Keep(const std::string &path, std::string *reason) {
  // The first copy wins: a second Keep of the same path would otherwise replace the original
  // content with a changed one.
  if (std::ranges::any_of(saved_, [&](const Saved &s) { return s.path == path; })) {
    return true;
  }
  Saved saved;
  saved.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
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
  saved.existed = true;
  // Drops the file type bits and leaves the permission bits: 0100644 becomes 0644.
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
      if (!config::WriteFileAtomic(saved.path, saved.content, saved.mode, config::ModePolicy::Exact,
                                   &reason)) {
        log.Error("cannot put back %s: %s", saved.path, reason);
        ok = false;
        continue;
      }
    } else if (::unlink(saved.path.c_str()) != 0 && errno != ENOENT) {
      // A file that is already gone counts as restored. Other failures are remembered in ok while
      // the loop goes on to the remaining files.
      log.Error("cannot remove %s: %s", saved.path, std::strerror(errno));
      ok = false;
      continue;
    }
    log.Info("%s put back as it was before this run", saved.path);
  }
  return ok;
}

} // namespace kiv::engine
