#pragma once

// The operator's image archive, opened once: root loads its content into the engine, so the
// file must be one that only root or the operator could have written, and every later read
// (the check, the load) goes through this one descriptor instead of the name.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kiv::images {

class ArchiveFile {
public:
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile &) = delete;
  ArchiveFile &operator=(const ArchiveFile &) = delete;

  /// Opens the archive without following a link and without waiting on a FIFO or a device;
  /// nothing, with the reason, when it is no regular file, belongs to neither root nor the
  /// invoking user, or can be written by its group or by others.
  static std::unique_ptr<ArchiveFile> Open(const std::string &path, std::string *why);

  const std::string &Path() const { return path_; }
  int Fd() const { return fd_; }
  uint64_t Size() const { return size_; }

  /// Returns the lowercase hex SHA-256 of the whole file; nothing, with the reason, when it
  /// cannot be read.
  std::optional<std::string> Sha256(std::string *why) const;

  /// Reads up to `n` bytes at `offset`; how many came (fewer only at the end), or -1.
  ssize_t ReadAt(char *buf, size_t n, uint64_t offset) const;

private:
  ArchiveFile(std::string path, int fd, uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size) {}
  std::string path_;
  int fd_;
  uint64_t size_;
};

/// Returns the bytes as lowercase hex, as digests are written.
std::string LowerHex(const unsigned char *data, size_t n);

/// Whether the text is a SHA-256 as sha256sum prints it: 64 hex digits, either case.
bool IsSha256Hex(const std::string &text);

/// Why the archive's name cannot be accepted, looked at without opening it (so that a FIFO or
/// a device is refused before anything waits on it); nothing when it can. `Open` checks the
/// opened file again, as the name may change in between.
std::optional<std::string> ArchivePathRefusal(const std::string &path);

} // namespace kiv::images
