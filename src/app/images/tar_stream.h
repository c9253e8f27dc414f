#pragma once

// An image archive's tar read from its start: the file itself, or what its gzip or zstd
// compression decompresses to. The kind is told by the file's first bytes, never by its name.
// Every stream reads the file through the one opened descriptor from offset 0, so the check and
// the upload each decompress the same bytes again and no decompressed copy lands on disk; the
// memory is the decompressor's window and a read buffer.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/images/archive_file.h"

namespace kiv::images {

enum class Compression { kNone, kGzip, kZstd };

/// How the compression is called in messages: "tar", "gzip", "zstd".
const char *CompressionName(Compression compression);

/// The compression an archive about to be written asks for by its name: ".gz" or ".tgz" gzip,
/// ".zst" or ".tzst" zstd, anything else a plain tar.
Compression CompressionForName(const std::string &path);

/// The largest zstd window a stream may ask for (128 MiB, what `zstd --long` writes): the
/// decompressor's memory, refused above it rather than allocated.
inline constexpr int kMaxZstdWindowLog = 27;

/// The decompressed tar, read from its first byte on.
class TarStream {
public:
  virtual ~TarStream() = default;
  /// Fills up to `n` bytes; returns how many came (fewer only at the end of the stream), or -1
  /// with the reason in `Error()`.
  virtual ssize_t Read(char *buf, size_t n) = 0;
  /// What the stream decompresses.
  virtual Compression Kind() const = 0;
  const std::string &Error() const { return error_; }

protected:
  std::string error_;
};

/// Opens the file's tar from its start; nothing, with the reason, when the file cannot be read
/// or is compressed in a format the installer does not read.
std::unique_ptr<TarStream> OpenTarStream(const ArchiveFile &file, std::string *why);

/// Writes the whole of `tar` compressed into `fd` (the level suits an archive carried by hand:
/// gzip's default, zstd's default with its checksum); false with the reason when a read or a
/// write fails or `stop` answers true between two pieces.
bool CompressTar(const ArchiveFile &tar, Compression compression, int fd,
                 const std::function<bool()> &stop, std::string *why);

} // namespace kiv::images
