#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/images/archive_manifest.h"
#include "app/images/tar_reader.h"

namespace kiv::images {

/// The outcome of checking an image archive against its manifest.
struct ArchiveCheck {
  std::optional<ArchiveManifest> manifest; // the archive's manifest, when it could be read
  std::vector<std::string> faults;         // one message per fault, none when the archive is sound
  bool Ok() const { return manifest.has_value() && faults.empty(); }
};

/// Checks every image the manifest lists against the engine's archive members already indexed:
/// the engine's own manifest names it, and its configuration and every layer are present and
/// hash to what the image's digest and configuration say. Returns one message per fault.
std::vector<std::string> CheckImages(const std::string &path, const TarIndex &index,
                                     const ArchiveManifest &manifest);

/// Reads the archive at `path` whole, takes its manifest and checks every image it lists.
ArchiveCheck CheckArchive(const std::string &path);

/// Writes one more member at `endOffset` (where the end-of-archive marker starts) and a new
/// marker after it, so that the file stays one tar archive; false with the reason on failure.
bool AppendMember(const std::string &path, uint64_t endOffset, const std::string &name,
                  const std::string &content, std::string *why);

/// The same image reference in the forms engines write it: a Docker Hub name may lose its
/// "docker.io/" and "library/" prefixes.
std::string ComparableReference(const std::string &reference);

} // namespace kiv::images
