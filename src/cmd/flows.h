#pragma once

#include <ostream>
#include <string>
#include <utility>

#include "app/config/configuration.h"

namespace kiv::cmd {

class StationSteps;

// The flows the commands run. Each reports its outcome through the logger's error flag.

/// Installs or updates the station.
void runInstall();
/// Removes the station.
void runUninstall();
/// Starts the installed station's containers.
void runStart();
/// Refuses the install's `--images` file when it is no regular file that only root or the
/// invoking user can write, without opening it; false after logging why, true without one.
bool ImagesArchiveAcceptable();
/// Stops the installed station's containers.
void runStop();
/// Checks the host's fitness for a station.
void runSanity();
/// Writes the list of configurable value paths.
void runList(std::ostream &out);
/// Writes the station's status; the run fails unless the station is installed and healthy.
void runStatus(std::ostream &out);
/// Writes a support bundle to the file, or to a dated name in the current directory.
void runSupportBundle(const std::string &file);
/// Writes the images of the station the flags describe into one archive file.
void runImagesSave(const std::string &file);

/// The exit status of a run that flagged no error: 0, or 2 once a check found changes.
int SuccessExitStatus();
void SetSuccessExitStatus(int status);
/// Whether the run wrote the document that `--check --json` promises on standard output; a run
/// that fails without one writes the failure's document instead.
bool DocumentWritten();
void NoteDocumentWritten();

/// What a check found.
enum class CheckOutcome { Error, Unchanged, Changed };

/// The build's statistics gateway URL and token for public stations.
using PopstatsDefaults = std::pair<std::string, std::string>;

// The same flows over given steps, so that their order and rules can be tested with fakes.
void runInstallWith(const config::Configuration &cfg, StationSteps &steps,
                    const PopstatsDefaults &popstats);
/// Runs the install's checks and assembly and writes what an install would write below `dir`,
/// without changing the engine, the control plane or the saved installation.
void runRenderWith(const config::Configuration &cfg, StationSteps &steps,
                   const PopstatsDefaults &popstats, const std::string &dir);
/// Runs the install's checks and assembly for the image list, pulls the images and saves them
/// into one archive; the host writes of the assembly go below `scratchDir`.
void runImagesSaveWith(const config::Configuration &cfg, StationSteps &steps,
                       const PopstatsDefaults &popstats, const std::string &file,
                       const std::string &scratchDir);
/// Runs the install's checks and assembly, renders the files below `dir` (a private, empty
/// directory) and compares what an install would do with the host; writes the changes to
/// `out`, one line each or as one JSON document. Changes nothing but `dir`.
CheckOutcome runCheckWith(const config::Configuration &cfg, StationSteps &steps,
                          const PopstatsDefaults &popstats, const std::string &dir,
                          std::ostream &out);
void runUninstallWith(const config::Configuration &cfg, StationSteps &steps);
void runStartWith(const config::Configuration &cfg, StationSteps &steps);
void runStopWith(const config::Configuration &cfg, StationSteps &steps);

} // namespace kiv::cmd
