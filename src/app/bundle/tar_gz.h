#pragma once

// A gzip-compressed tar archive built in memory: enough of ustar for regular files, which is
// all a support bundle holds, so no archive library is needed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::bundle {

/// One regular file of an archive.
struct TarEntry {
  std::string name; // relative path with "/" separators
  std::string content;
  unsigned mode = 0600;
  int64_t mtime = 0; // seconds since the epoch
};

/// Returns the uncompressed ustar archive of the entries, or nothing (with the reason) when a
/// name cannot be stored: empty, absolute, holding "..", or too long for the ustar fields.
std::optional<std::string> TarArchive(const std::vector<TarEntry> &entries, std::string *why);

/// Returns the bytes compressed in the gzip format, or nothing (with the reason) when zlib fails.
std::optional<std::string> Gzip(std::string_view data, std::string *why);

} // namespace kiv::bundle
