#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/host/atomic_file.h"

namespace kiv::host {

/// A directory held open by its descriptor, into which files are written by names relative to
/// it: every folder on a relative path is opened one name at a time and a link is never
/// followed, so nothing below the directory can send a write elsewhere. Closed on destruction.
class OpenDirectory {
public:
  OpenDirectory() = default;
  /// Takes over `fd`; `path` names the directory in messages only.
  OpenDirectory(int fd, std::string path);
  OpenDirectory(OpenDirectory &&other) noexcept;
  OpenDirectory &operator=(OpenDirectory &&other) noexcept;
  OpenDirectory(const OpenDirectory &) = delete;
  OpenDirectory &operator=(const OpenDirectory &) = delete;
  ~OpenDirectory();

  /// Opens an existing directory; the last name is not followed if it is a link. Invalid on
  /// failure, with `*reason` set.
  static OpenDirectory Open(const std::string &path, std::string *reason);

  bool Valid() const { return fd_ >= 0; }
  const std::string &Path() const { return path_; }
  /// The path `rel` names below the directory, for messages.
  std::string PathOf(std::string_view rel) const;

  /// Creates (with the mode, exact) or walks the folders of `rel`; a link or a non-directory on
  /// the way is refused. Logs the cause.
  bool MakeDirectories(const std::string &rel, mode_t mode) const;

  /// Writes the file `rel` whole (a temporary file renamed over it, as WriteFileAtomicInDirectory
  /// does) in its folder, which must exist; the owner goes on the open temporary file.
  bool Write(const std::string &rel, std::string_view content, mode_t mode, std::string *reason,
             std::optional<FileOwner> owner = std::nullopt) const;

  /// True when nothing at all is at `rel` (a folder on the way missing included); anything
  /// else, even a link or what cannot be looked at, counts as present.
  bool Missing(const std::string &rel) const;

private:
  // The descriptor of the folder holding `rel`'s last name, opened without following a link,
  // and that name; -1 with errno set on failure.
  int openParent(const std::string &rel, std::string *name) const;

  int fd_ = -1;
  std::string path_;
};

} // namespace kiv::host
