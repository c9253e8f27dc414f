#pragma once

// Reads the member list of an uncompressed tar file (ustar, with the pax and GNU long-name
// extensions Go's and the engines' writers use) in one pass, hashing every regular member on the
// way, so that an image archive can be checked without unpacking it.
//
// The engine reads the same bytes with its own reader, so anything two readers could take
// differently is refused rather than interpreted: member types an image archive has no use for,
// sparse members, absolute names, ".." parts, links that leave the archive and names given
// twice.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/images/archive_file.h"

namespace kiv::images {

/// One member of a tar file.
struct TarMember {
  std::string name;        // normalised path: no leading "./", no "." or empty parts
  char type = '0';         // '0' regular file, '5' directory, '1' hard link, '2' symbolic link
  uint64_t size = 0;       // content bytes (regular files)
  uint64_t dataOffset = 0; // where the content starts in the file
  std::string linkTarget;  // for links: the normalised path of the member it names
  std::string sha256;      // lowercase hex of the content (regular files)
};

/// The most members and the longest name an archive may have, which bound the index's memory
/// whatever the archive's size (a station's archive has a few hundred short names).
inline constexpr size_t kMaxTarMembers = 1 << 16;
inline constexpr size_t kMaxTarName = 1024;

/// The members of a tar file and where its end-of-archive marker starts.
struct TarIndex {
  std::vector<TarMember> members;
  std::unordered_map<std::string, size_t> byName;
  uint64_t endOffset = 0; // offset of the first end-of-archive block

  /// Returns the member a normalised path names, nullptr when there is none.
  const TarMember *Member(const std::string &path) const;
  /// Returns the regular member a path names, following links; nullptr when there is none.
  const TarMember *Find(const std::string &path) const;
};

/// Returns the path with "./", "." and empty parts dropped; nothing when it is empty, absolute
/// or has a ".." part.
std::optional<std::string> NormalTarName(const std::string &name);

/// Reads the file's members; nothing, with the reason, when the file cannot be read, a header is
/// damaged or refused, a member is cut short or the end-of-archive marker is missing.
std::optional<TarIndex> ReadTarIndex(const ArchiveFile &file, std::string *why);

/// Reads one regular member's content (small members only, such as JSON documents); nothing,
/// with the reason, when it cannot be read.
std::optional<std::string> ReadTarMember(const ArchiveFile &file, const TarMember &member,
                                         std::string *why);

} // namespace kiv::images
