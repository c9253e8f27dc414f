/*
 * Provides the "images save" command and the check of the archive flags that an install is given.
 * AddImagesCommand registers the command; once parsing is done its callback passes the FILE
 * argument to the configured flow. runImagesSave then takes the global configuration, sets up
 * interrupt handling and a scratch directory, and leaves the actual work to runImagesSaveWith.
 */
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/build/version.h"
#include "app/config/config.h"
#include "app/images/archive_file.h"
#include "app/log/logger.h"
#include "cmd/flags.h"
#include "cmd/flows.h"
#include "cmd/private_directory.h"
#include "cmd/root.h"
#include "cmd/run_progress.h"
#include "cmd/station_steps.h"

namespace kiv::cmd {

bool ImagesArchiveAcceptable() {
  config::Configuration *cfg = config::Get();
  if (cfg == nullptr) {
    return true;
  }
  // Must precede the return for an empty archive path, which would otherwise accept a checksum
  // given alone.
  if (!cfg->ImagesSha256.empty() && cfg->ImagesArchive.empty()) {
    log::Get().Error("--images-sha256 is only given together with --images");
    return false;
  }
  // Only the form of the checksum is judged here; it is not compared with the file.
  if (!cfg->ImagesSha256.empty() && !images::IsSha256Hex(cfg->ImagesSha256)) {
    log::Get().Error("--images-sha256 takes the 64 hexadecimal digits that images save printed");
    return false;
  }
  if (cfg->ImagesArchive.empty()) {
    return true;
  }
  auto refusal = images::ArchivePathRefusal(cfg->ImagesArchive);
  if (refusal) {
    log::Get().Error("the image archive %s is refused: %s", cfg->ImagesArchive, *refusal);
  }
  return !refusal;
}

void runImagesSave(const std::string &file) {
  config::Configuration *cfg = config::Get();
  if (cfg == nullptr) {
    return;
  }
  // A Ctrl-C must not leave the scratch directory's copies of host files or a part file behind.
  CatchInterrupts("the save stops and removes what it wrote");
  // The assembly copies a few host files where an install would write them; here they only
  // serve the image list, so they go to a private directory that is removed afterwards.
  PrivateDirectory scratch("kiv-images", "the assembly");
  if (scratch.Path().empty()) {
    return;
  }
  // Declared after the scratch directory, so the steps are destroyed before the directory they
  // wrote to.
  auto steps = MakeStationSteps(*cfg);
  runImagesSaveWith(*cfg, *steps, build::GetApmApiPopstatsConfig(), file, scratch.Path());
}

void AddImagesCommand(CommandTree &tree) {
  CLI::App *images = tree.AddGroupCommand(
      "images", "carry the station's images to a host without registry access",
      "Save the images a station needs into one archive on a host that reaches the registry; "
      "install and update load it with --images FILE");
  auto flow = tree.GetFlows().imagesSave;
  // Parsing fills this string after this function has returned. The callback's copy of the pointer
  // keeps it alive for the option, which holds only a reference to it.
  auto file = std::make_shared<std::string>();
  CLI::App *save = tree.AddCommand(
      "save", "save the station's images into one archive",
      "Run the install's checks and assembly for the station the flags describe, pull its "
      "images and write them into FILE: one archive in the engine's own save format, with a "
      "manifest of every image reference, its digest and the installer version",
      AfterPostParse(tree,
                     [flow, file] {
                       if (flow) {
                         flow(*file);
                       }
                     }),
      images);
  save->add_option("FILE", *file,
                   "where to write the archive (.gz or .tgz: gzip, .zst or .tzst: zstd, else a "
                   "plain tar)")
      ->required();
  // These are the flag groups that install also takes, so the same flags describe the same
  // station. Its render, archive and wait flags are not offered here.
  auto &cfg = tree.Config();
  AddInstallFlags(*save, cfg);
  AddUpdateFlags(*save, cfg);
  AddTokenFlags(*save, cfg);
  AddStagingFlags(*save, cfg);
  AddValueFlags(*save, cfg);
  HideFlag(*save, "--environment");
  // Nothing is installed, so nothing becomes obsolete.
  HideFlag(*save, "--purge");
}

} // namespace kiv::cmd
