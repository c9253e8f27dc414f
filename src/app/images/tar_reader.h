#pragma once

// Reads the member list of a tar file (ustar, with the pax and GNU long-name extensions Go's and
// the engines' writers use), plain or compressed, in one pass from start to end, hashing every
// regular member and keeping the small JSON documents on the way, so that an image archive can be
// checked without unpacking it or reading it twice.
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
#include "app/images/tar_stream.h"

namespace kiv::images {

/// One member of a tar file.
struct TarMember {
  std::string name;        // normalised path: no leading "./", no "." or empty parts
  char type = '0';         // '0' regular file, '5' directory, '1' hard link, '2' symbolic link
  uint64_t size = 0;       // content bytes (regular files)
  uint64_t dataOffset = 0; // where the content starts in the file
  std::string linkTarget;  // for links: the normalised path of the member it names
  std::string sha256;      // lowercase hex of the content (regular files)
  bool kept = false;       // a small JSON document, held in `content`
  std::string content;
};

/// The most members and the longest name an archive may have, which bound the index's memory
/// whatever the archive's size (a station's archive has a few hundred short names).
inline constexpr size_t kMaxTarMembers = 1 << 16;
inline constexpr size_t kMaxTarName = 1024;
/// The JSON documents kept in memory (manifests, image configurations): each one and all of
/// them together. A station's run to a few hundred KiB.
inline constexpr uint64_t kMaxTarDocument = 4 << 20;
inline constexpr uint64_t kMaxTarDocuments = 64 << 20;

/// The members of a tar file and where its end-of-archive marker starts.
struct TarIndex {
  std::vector<TarMember> members;
  std::unordered_map<std::string, size_t> byName;
  uint64_t endOffset = 0; // offset of the first end-of-archive block in the (decompressed) tar
  Compression compression = Compression::kNone;

  /// The tar up to and with its end-of-archive marker: what was checked, and what the engine
  /// gets.
  uint64_t CheckedBytes() const { return endOffset + 1024; }

  /// Returns the member a normalised path names, nullptr when there is none.
  const TarMember *Member(const std::string &path) const;
  /// Returns the regular member a path names, following links; nullptr when there is none.
  const TarMember *Find(const std::string &path) const;
};

/// Returns the path with "./", "." and empty parts dropped; nothing when it is empty, absolute
/// or has a ".." part.
std::optional<std::string> NormalTarName(const std::string &name);

/// Reads the file's members, decompressing it first when its first bytes say it is compressed;
/// nothing, with the reason, when the file cannot be read, its compression is damaged or
/// unknown, a header is damaged or refused, a member is cut short or the end-of-archive marker is
/// missing.
std::optional<TarIndex> ReadTarIndex(const ArchiveFile &file, std::string *why);

/// Returns a JSON document member's content, kept by `ReadTarIndex`; nothing, with the reason,
/// for any other member.
std::optional<std::string> ReadTarMember(const TarMember &member, std::string *why);

} // namespace kiv::images
