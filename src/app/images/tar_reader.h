#pragma once

// Reads the member list of an uncompressed tar file (ustar, with the pax and GNU long-name
// extensions Go's and the engines' writers use) in one pass, hashing every regular member on the
// way, so that an image archive can be checked without unpacking it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kiv::images {

/// One member of a tar file.
struct TarMember {
  std::string name;        // path as stored, without a leading "./"
  char type = '0';         // '0' regular file, '5' directory, '1' hard link, '2' symbolic link, ...
  uint64_t size = 0;       // content bytes (regular files)
  uint64_t dataOffset = 0; // where the content starts in the file
  std::string linkTarget;  // for links
  std::string sha256;      // lowercase hex of the content (regular files)
};

/// The members of a tar file and where its end-of-archive marker starts.
struct TarIndex {
  std::vector<TarMember> members;
  uint64_t endOffset = 0; // offset of the first end-of-archive block

  /// Returns the regular member a path names, following symbolic and hard links (relative to the
  /// link's directory for symbolic links); nullptr when there is none.
  const TarMember *Find(const std::string &path) const;
};

/// Reads the file's members; nothing, with the reason, when the file cannot be read, a header is
/// damaged, a member is cut short or the end-of-archive marker is missing.
std::optional<TarIndex> ReadTarIndex(const std::string &path, std::string *why);

/// Reads one regular member's content (small members only, such as JSON documents); nothing,
/// with the reason, when it cannot be read.
std::optional<std::string> ReadTarMember(const std::string &path, const TarMember &member,
                                         std::string *why);

} // namespace kiv::images
