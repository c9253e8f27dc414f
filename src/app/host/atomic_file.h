#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kiv::host {

/// Writes all of `data` to the descriptor, whatever pieces write takes; false (errno set) when
/// a write fails.
bool WriteAll(int fd, std::string_view data);

/// How an existing file's mode is treated when it is replaced.
enum class ModePolicy { Exact, KeepExisting };

/// The user and group a written file is handed to; -1 leaves either as it is.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

/// Replaces a file with the content: writes a temporary file in the same directory,
/// flushes it to disk and renames it over the target, so a crash never leaves half a file.
/// With KeepExisting an existing regular target keeps its mode (and owner); otherwise the file
/// gets `mode`. An `owner` is set on the open temporary file before the rename, never by path: in
/// a directory another user can write, the name may point elsewhere by then. Returns false and
/// sets `reason` (the system's message) on failure.
bool WriteFileAtomic(const std::string &path, std::string_view content, mode_t mode,
                     ModePolicy policy, std::string *reason,
                     std::optional<FileOwner> owner = std::nullopt);

/// Like `WriteFileAtomic` with the mode exact, for a file in a directory that another user may
/// write (the node exporter's textfile directory): the directory is opened without following a
/// link, and the temporary file, its mode and the rename all go through that descriptor, so a
/// name swapped meanwhile is never followed. `name` is a plain file name.
bool WriteFileAtomicInDirectory(const std::string &directory, const std::string &name,
                                std::string_view content, mode_t mode, std::string *reason);

/// The write of `WriteFileAtomicInDirectory` in a directory already open at `dir`, with an
/// `owner` set on the open temporary file when given; `shown` names the file in the reason.
bool WriteFileAtomicAt(int dir, const std::string &name, const std::string &shown,
                       std::string_view content, mode_t mode, std::string *reason,
                       std::optional<FileOwner> owner = std::nullopt);

} // namespace kiv::host
