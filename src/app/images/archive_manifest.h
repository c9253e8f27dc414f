#pragma once

// The installer's own list of what an image archive holds, stored as one more member of the
// engine's save archive so that the engine's load still reads the file and nothing travels
// beside it.

#include <optional>
#include <string>
#include <vector>

namespace kiv::images {

/// The member that holds the manifest.
inline constexpr const char *kManifestMember = "kiv-images.json";

/// One image of an archive.
struct ArchivedImage {
  std::string reference; // repository:tag as the station's compose file names it
  std::string digest;    // "sha256:<hex>" of the image's configuration, which is its ID
};

/// What `images save` wrote.
struct ArchiveManifest {
  std::string installerVersion;
  std::vector<ArchivedImage> images;
};

/// Returns the manifest as an indented JSON document.
std::string ManifestJson(const ArchiveManifest &manifest);

/// Reads a manifest; nothing, with the reason, when the text is not one.
std::optional<ArchiveManifest> ParseManifest(const std::string &text, std::string *why);

} // namespace kiv::images
