#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/configuration.h"
#include "app/engine/engine_interface.h"

namespace kiv::cmd {

/// A file of the station as it was before the run, to be written back as it was.
struct RememberedFile {
  std::string path;
  std::string content;
  mode_t mode = 0644;
};

/// What a failed update needs to put the station that ran before it back: its files, its saved
/// installation and the image each reference of its compose file named. Held in memory only:
/// the files hold the station's secrets.
struct PreviousStation {
  std::vector<RememberedFile> stationFiles;    // compose, env, browsers
  std::vector<RememberedFile> savedState;      // saved installation, agents file
  std::map<std::string, std::string> imageIds; // reference -> "sha256:..."
};

/// The image references of a compose file's services, each once, in file order.
std::vector<std::string> ComposeImages(std::string_view composeFile);

/// Reads the installed station's files and the IDs of its images; nothing when no station is
/// installed (no saved installation or no compose file), or when a file cannot be read (logged).
std::optional<PreviousStation> ReadPreviousStation(const config::Configuration &cfg,
                                                   engine::EngineInterface &engine);

/// Writes the remembered files back, each atomically with its mode; false (logged) at the first
/// that cannot be written.
bool RestoreFiles(const std::vector<RememberedFile> &files);

/// Tags each remembered image ID with its reference again where the reference now names another
/// image (a pull of a moved tag); false (logged) when an image is gone or cannot be tagged.
bool RestoreImages(engine::EngineInterface &engine, const PreviousStation &previous);

} // namespace kiv::cmd
