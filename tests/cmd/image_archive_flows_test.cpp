/*
 * Drives the install and image-save flows against a fake set of station steps and judges them by
 * three traces: the recorded step calls, the captured console lines and the logger's outcome. The
 * fixture fills the configuration and the fake, a test adjusts what the archive holds or which
 * step fails, then runs one flow and inspects the traces. The save tests build on the install
 * fixture and share its configuration, fake and call lookup. Failures and interrupts run as
 * parameter tables, one row for each point at which a flow can stop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/console_lines.h"
#include "cmd/fake_station_steps.h"
#include "cmd/flows.h"
#include "support/capture_logger.h"

namespace kiv::cmd {
namespace {

using testing::ConsoleLines;
using testing::FakeStationSteps;
using Calls = std::vector<std::string>;

// Matches a whole console line, mark and spacing included; a line that merely contains the text
// does not count.
bool HasLine(const std::string &line) {
  auto lines = ConsoleLines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ArchiveFlowTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    cfg.kiv.registry = "127.0.0.2";
    cfg.ImagesArchive = "/media/usb/station.tar";
    // Two images sit under the registry configured above and one is foreign, so tests can tell how
    // a flow treats each kind.
    steps.images = {"127.0.0.2/kiv/redis:8", "127.0.0.2/kiv/api:2", "quay.io/other/tool:1"};
  }
  // Returns nothing: the outcome is read afterwards from the global logger, the console lines and
  // steps.calls.
  void Install() { runInstallWith(cfg, steps, {"https://gw", "t"}); }
  // Position of a call in the run; the end when it was not made.
  size_t At(const std::string &call) const {
    // Calls are compared with their arguments, so "LoadImageArchive" alone does not find
    // "LoadImageArchive /media/usb/station.tar". A missing call yields calls.size(), which no
    // position exceeds, so At(a) < At(b) can hold only if a was made.
    return static_cast<size_t>(std::find(steps.calls.begin(), steps.calls.end(), call) -
                               steps.calls.begin());
  }
  bool Made(const std::string &call) const { return At(call) < steps.calls.size(); }

  config::Configuration cfg;
  FakeStationSteps steps;
};

TEST_F(ArchiveFlowTest, WholeArchiveIsCheckedFirstAndLoadedInsteadOfPulling) {
  // The archive holds all three images, which leaves nothing to pull.
  steps.archived = steps.images;
  Install();
  EXPECT_TRUE(log::Get().IsSuccess()) << kiv::testing::CapturedText();
  const std::string check = "CheckImageArchive /media/usb/station.tar";
  const std::string load = "LoadImageArchive /media/usb/station.tar";
  // Both calls must be known to exist first: with an empty call list At gives 0, and the position
  // check below would pass without any check having run.
  ASSERT_TRUE(Made(check) && Made(load));
  // Checked before anything else, so that a refusal changes nothing at all.
  EXPECT_EQ(0u, At(check));
  EXPECT_LT(At(load), At("InstallSystemdService"));
  EXPECT_FALSE(Made("PullAllImages"));
  for (const auto &image : steps.images) {
    EXPECT_TRUE(HasLine("\u2713 " + image + " loaded from the archive")) << image;
  }
  EXPECT_TRUE(HasLine("\u2713 checking the image archive /media/usb/station.tar"));
  EXPECT_TRUE(HasLine("\u2713 loading images from the archive"));
}

TEST_F(ArchiveFlowTest, ImagesTheArchiveLacksArePulledAndNamed) {
  // One of three images is archived, so the other two must reach the pull stage in their original
  // order.
  steps.archived = {"127.0.0.2/kiv/redis:8"};
  Install();
  EXPECT_TRUE(log::Get().IsSuccess()) << kiv::testing::CapturedText();
  EXPECT_LT(At("LoadImageArchive /media/usb/station.tar"), At("PullAllImages"));
  // The foreign image goes to the pull stage too, which only checks that it is present.
  EXPECT_EQ((Calls{"127.0.0.2/kiv/api:2", "quay.io/other/tool:1"}), steps.pulled);
  EXPECT_TRUE(HasLine("\u2713 127.0.0.2/kiv/redis:8 loaded from the archive"));
  EXPECT_TRUE(HasLine("\u26a0\ufe0f 127.0.0.2/kiv/api:2 is not in the image archive, pulling it"));
  // The foreign image is handed on as well, but without the warning that announces a pull.
  EXPECT_FALSE(
      HasLine("\u26a0\ufe0f quay.io/other/tool:1 is not in the image archive, pulling it"));
}

// Where the archive stage fails decides how far the install gets; a refused archive leaves the
// running station and the control plane untouched.
struct ArchiveFailure {
  // Step that the fake lets fail. It also becomes the test name, so it has to be unique and free
  // of spaces and slashes.
  std::string failing;
  // Console text expected after the cross mark; empty skips that check.
  std::string cross;
  // Full call strings, arguments included, that must be absent from the run.
  Calls notMade;
  bool saved; // the installation is saved as failed
};

class ArchiveFailures : public ArchiveFlowTest,
                        public ::testing::WithParamInterface<ArchiveFailure> {};

TEST_P(ArchiveFailures, StopTheInstall) {
  // Two images stay outside the archive, so the run has a pull stage to reach and the
  // PullAllImages row can fail there.
  steps.archived = {"127.0.0.2/kiv/redis:8"};
  steps.failing = {GetParam().failing};
  Install();
  EXPECT_FALSE(log::Get().IsSuccess());
  for (const auto &call : GetParam().notMade) {
    EXPECT_FALSE(Made(call)) << call;
  }
  EXPECT_FALSE(Made("InstallSystemdService"));
  EXPECT_FALSE(Made("StartStation"));
  // Compares both ways: a row with saved false also proves that no failed state was written.
  EXPECT_EQ(GetParam().saved, Made("Save false"));
  if (!GetParam().cross.empty()) {
    EXPECT_TRUE(HasLine("\u2718 " + GetParam().cross)) << kiv::testing::CapturedText();
  }
}

// The later the failure, the shorter the list of prevented calls: a refused check rules out even
// SanityCheck and saves nothing, while a failed load or pull comes late enough for the failed
// state to be saved.
INSTANTIATE_TEST_SUITE_P(
    Stage, ArchiveFailures,
    ::testing::Values(ArchiveFailure{"CheckImageArchive",
                                     "checking the image archive /media/usb/station.tar",
                                     {"SanityCheck", "LoadIdentity", "StartStationInstallation",
                                      "StopStation", "ReconfigureEngine",
                                      "LoadImageArchive /media/usb/station.tar", "PullAllImages"},
                                     false},
                      ArchiveFailure{"LoadImageArchive",
                                     "loading images from the archive",
                                     {"PullAllImages"},
                                     true},
                      ArchiveFailure{"PullAllImages", "", {}, true}),
    [](const auto &test) { return test.param.failing; });

// An update whose engine keeps its configuration pulls while the old station runs: an image the
// archive lacks and the registry cannot give stops the run before the station is touched.
TEST_F(ArchiveFlowTest, MissingImageThatCannotBePulledLeavesTheOldStationRunning) {
  // With this set, pulling comes before the old station is stopped, so the failed pull below
  // leaves neither a stop nor a saved failure behind.
  steps.engineConfigurationChanges = false;
  steps.archived = {"127.0.0.2/kiv/redis:8"};
  steps.failing = {"PullAllImages"};
  Install();
  EXPECT_FALSE(log::Get().IsSuccess());
  EXPECT_LT(At("LoadImageArchive /media/usb/station.tar"), At("PullAllImages"));
  EXPECT_FALSE(Made("StopStation"));
  EXPECT_FALSE(Made("ExplicitlyStopAndRemoveAllContainers"));
  EXPECT_FALSE(Made("Save false"));
}

class SaveFlowTest : public ArchiveFlowTest {
protected:
  void Save() {
    runImagesSaveWith(cfg, steps, {"https://gw", "t"}, "/var/tmp/station.tar", "/tmp/scratch");
  }
};

TEST_F(SaveFlowTest, AssemblesPullsAndWritesWithoutTouchingTheStation) {
  steps.images.push_back("127.0.0.2/kiv/redis:8"); // named twice, counted once
  Save();
  EXPECT_TRUE(log::Get().IsSuccess()) << kiv::testing::CapturedText();
  const Calls want{"SanityCheck",
                   "LoadComponents",
                   "ApplyCommandLineValues",
                   "PrepareRenderState /tmp/scratch",
                   "ReadStationInstallationData",
                   "LoadExistingIdentity",
                   "MergeAgentsScaling",
                   "FilterServices",
                   "AddKerberos",
                   "CheckComponents",
                   "GetAllImages",
                   "EngineAvailable",
                   "PullAllImages",
                   "SaveImageArchive /var/tmp/station.tar"};
  // Compares the complete sequence, so any added, dropped or reordered step fails here, including
  // one that would stop or change the station.
  EXPECT_EQ(want, steps.calls);
  // The duplicate is passed on to both pull and save, four entries each; only the summary line
  // counts distinct images, hence "3 images".
  EXPECT_EQ(steps.images, steps.pulled);
  EXPECT_EQ(steps.images, steps.saved);
  const Calls lines{"== Pulling images", "\u2713 saving the images to /var/tmp/station.tar",
                    "\u2713 image archive /var/tmp/station.tar written: 3 images, 3.0 MB",
                    "\u2713 its SHA-256 (also in /var/tmp/station.tar.sha256): " +
                        std::string(64, 'a')};
  EXPECT_EQ(lines, ConsoleLines());
}

TEST_F(SaveFlowTest, PublicStationRendersItsFrontBelowTheScratchDirectory) {
  // A public station needs its front rendered too; for a save that has to go into the scratch
  // directory, not through the call without a target.
  cfg.type.isPublic = true;
  Save();
  EXPECT_TRUE(Made("DumpNginxConfigInto /tmp/scratch"));
  EXPECT_FALSE(Made("DumpNginxConfig"));
}

TEST_F(SaveFlowTest, StopsAtTheFirstFailure) {
  for (const std::string failing : {"SanityCheck", "CheckComponents", "PullAllImages"}) {
    SCOPED_TRACE(failing);
    kiv::testing::InstallCapturingLogger();
    // A new fake drops the calls of the previous round, and also the images from SetUp; with the
    // new logger, each round is judged on its own.
    steps = FakeStationSteps{};
    steps.failing = {failing};
    Save();
    EXPECT_FALSE(log::Get().IsSuccess());
    EXPECT_FALSE(Made("SaveImageArchive /var/tmp/station.tar"));
    EXPECT_FALSE(Made("Save false"));
  }
  kiv::testing::InstallCapturingLogger();
  steps = FakeStationSteps{};
  steps.failing = {"SaveImageArchive"};
  Save();
  EXPECT_TRUE(HasLine("\u2718 saving the images to /var/tmp/station.tar"));
  // Being the last line, the cross also shows that neither the summary nor the checksum line was
  // printed after it.
  EXPECT_EQ(ConsoleLines().back(), "\u2718 saving the images to /var/tmp/station.tar");
}

// A signal ends the save before its next stage and says that nothing was written; the writer
// itself removes its part file and the command its scratch directory.
struct SaveInterrupt {
  // Recorded call, with any argument, during which the signal arrives.
  std::string during;
  bool cut;      // the interrupted call fails, as a pull or a transfer that is ended does
  Calls notMade; // calls the interrupt prevented
  // Wording of the stage as it appears in the remembered message.
  std::string stage;
};

class SaveInterrupts : public SaveFlowTest, public ::testing::WithParamInterface<SaveInterrupt> {};

TEST_P(SaveInterrupts, StopAndSayNothingWasWritten) {
  steps.interruptedDuring = GetParam().during;
  // Without cut the interrupted step itself succeeds, so the flow has to notice the signal before
  // its next stage; with cut the step fails as well, and the message must still speak of an
  // interrupt.
  if (GetParam().cut) {
    steps.failing = {GetParam().during};
  }
  Save();
  EXPECT_FALSE(log::Get().IsSuccess());
  for (const auto &call : GetParam().notMade) {
    EXPECT_FALSE(Made(call)) << call << " in " << ::testing::PrintToString(steps.calls);
  }
  EXPECT_EQ("interrupted during " + GetParam().stage +
                ": no archive was written; run `kiv-installer images save "
                "/var/tmp/station.tar` to finish",
            log::Get().RememberedMessage());
}

// Steps ahead of the pull share the stage "preparing the save". The last row lists no prevented
// calls because writing the archive is the final step. Its call contains a space and a path, so
// the test name is cut at the first space; names without one are kept whole.
INSTANTIATE_TEST_SUITE_P(
    Stage, SaveInterrupts,
    ::testing::Values(
        SaveInterrupt{"SanityCheck",
                      false,
                      {"LoadComponents", "PullAllImages", "SaveImageArchive /var/tmp/station.tar"},
                      "preparing the save"},
        SaveInterrupt{"EngineAvailable",
                      false,
                      {"PullAllImages", "SaveImageArchive /var/tmp/station.tar"},
                      "preparing the save"},
        SaveInterrupt{
            "PullAllImages", true, {"SaveImageArchive /var/tmp/station.tar"}, "pulling images"},
        SaveInterrupt{"SaveImageArchive /var/tmp/station.tar", true, {}, "saving the images"}),
    [](const auto &test) { return test.param.during.substr(0, test.param.during.find(' ')); });

} // namespace
} // namespace kiv::cmd
