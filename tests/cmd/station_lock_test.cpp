/*
 * Takes the station lock on files in a temporary directory and checks who gets it. A second
 * attempt must fail while the first holder lives and succeed once it is gone, and a symbolic link
 * in the lock file's place must be refused.
 */
#include "cmd/station_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::cmd {
namespace {

using kiv::testing::CapturedText;
using kiv::testing::Logged;

TEST(StationLockTest, OneHolderAtATimeAndFreedWhenReleased) {
  kiv::testing::InstallCapturingLogger();
  kiv::testing::TempDir dir;
  const std::string path = (dir / "kiv-installer.lock").string();

  auto first = StationLock::Take(path);
  ASSERT_NE(first, nullptr) << CapturedText();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The holder's pid is in the file, and the refusal below quotes it.
  EXPECT_EQ(kiv::testing::ReadFile(path), std::to_string(::getpid()) + "\n");

  // flock belongs to the open file, so a second open in the same process is a second run.
  EXPECT_EQ(StationLock::Take(path), nullptr);
  EXPECT_TRUE(Logged("ERROR", "another kiv-installer run (pid " + std::to_string(::getpid()) +
                                  ") is changing the station: wait for it to finish"))
      << CapturedText();

  first.reset();
  EXPECT_NE(StationLock::Take(path), nullptr);
}

TEST(StationLockTest, UnusableLockFileRefusesTheRun) {
  kiv::testing::InstallCapturingLogger();
  kiv::testing::TempDir dir;
  const std::string link = (dir / "lock").string();
  // The link points to a missing file: an open that followed it and created its target would leave
  // "elsewhere" behind.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), link.c_str()), 0);
  EXPECT_EQ(StationLock::Take(link), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_NE(CapturedText().find("ERROR\tcannot open the installer lock " + link + ": "),
            std::string::npos)
      << CapturedText();
}

} // namespace
} // namespace kiv::cmd
