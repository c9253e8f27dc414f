#pragma once

// Saving a station's images into one archive on a host that reaches the registry, and checking
// and loading it on a host that does not.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/engine_interface.h"
#include "app/images/archive_file.h"
#include "app/images/archive_manifest.h"

namespace kiv::images {

/// What `SaveArchive` wrote.
struct SavedArchive {
  uint64_t bytes = 0;
  size_t images = 0;
  std::string sha256; // lowercase hex, also written beside the archive in FILE.sha256
};

/// Writes the local images into one archive in the engine's save format with the manifest as
/// one more member, checked before it takes the file's name, compressed as the name asks
/// (`CompressionForName`), and its SHA-256 into FILE.sha256 as sha256sum writes it; false after
/// logging why, and then nothing is left at `file`'s place that was not there before.
bool SaveArchive(engine::EngineInterface &engine, const std::vector<std::string> &images,
                 const std::string &file, const std::string &installerVersion, SavedArchive *saved);

/// An archive that passed its checks.
struct VerifiedArchive {
  ArchiveManifest manifest;
  uint64_t tarBytes = 0; // the checked tar's length through its end marker, what the load sends
};

/// Checks the archive, plain or compressed, against its manifest, and first, when
/// `pinnedSha256` is not empty, that the whole file as given has that SHA-256 (nothing else of
/// it is read otherwise); logs every fault as an error and returns nothing when there is one.
std::optional<VerifiedArchive> VerifyArchive(const ArchiveFile &file,
                                             const std::string &pinnedSha256 = "");

/// Loads the checked tar into the engine, decompressing the file again on the way, then asks the
/// engine for every image the manifest lists: each must carry the manifest's digest as its ID,
/// whatever the engine took from the file. False after logging why.
bool LoadArchive(engine::EngineInterface &engine, const ArchiveFile &file,
                 const VerifiedArchive &archive);

/// Splits the station's images into those among the archive's references and the others,
/// keeping the list's order.
void SplitByArchive(const std::vector<std::string> &images,
                    const std::vector<std::string> &archived, std::vector<std::string> *held,
                    std::vector<std::string> *missing);

/// Returns a byte count for people: "512 B", "1.5 MB", "2.0 GB" (powers of 1024).
std::string HumanSize(uint64_t bytes);

} // namespace kiv::images
