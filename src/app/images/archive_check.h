#pragma once

#include <cstdint>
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
  uint64_t tarBytes = 0;                   // the checked (decompressed) tar through its end marker
  bool Ok() const { return manifest.has_value() && faults.empty(); }
};

/// Checks the engine's archive members already indexed against the manifest: every image the
/// manifest lists is tagged once by the engine's own manifest, and its configuration and every
/// layer are present and hash to what the image's digest and configuration say; the engine's
/// manifest and an OCI index tag nothing the manifest does not list. Returns one message per
/// fault.
std::vector<std::string> CheckImages(const TarIndex &index, const ArchiveManifest &manifest);

/// Reads the archive whole, plain or compressed, takes its manifest and checks it.
ArchiveCheck CheckArchive(const ArchiveFile &file);

/// Writes one more member at `endOffset` (where the end-of-archive marker starts) and a new
/// marker after it, so that the file stays one tar archive; false with the reason on failure.
bool AppendMember(const std::string &path, uint64_t endOffset, const std::string &name,
                  const std::string &content, std::string *why);

/// The same image reference in the forms engines write it: a Docker Hub name may lose its
/// "docker.io/" and "library/" prefixes.
std::string ComparableReference(const std::string &reference);

} // namespace kiv::images
