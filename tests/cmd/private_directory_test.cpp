/*
 * Creates PrivateDirectory objects below a base directory and inspects the file system afterwards.
 * The first test follows one object from creation to destruction, with links planted inside it;
 * the second prepares bases that must be refused and expects an empty path and a logged reason.
 * Temporary directories keep both away from real paths.
 */
#include "cmd/private_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::cmd {
namespace {

namespace fs = std::filesystem;
using kiv::testing::Logged;

// lstat reports on a link itself, not on its target. A path that cannot be read gives 0, which
// fails a comparison with 0700, and the mask keeps the setuid, setgid and sticky bits visible.
mode_t ModeOf(const fs::path &p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Made root-only below a base made root-only, and gone at the end without following a link that
// was put inside.
TEST(PrivateDirectoryTest, MadeBelowTheBaseAndRemovedWithoutFollowingLinks) {
  kiv::testing::InstallCapturingLogger();
  kiv::testing::TempDir dir;
  const fs::path base = dir / "base";
  kiv::testing::WriteFile(dir / "outside" / "keep", "keep");
  std::string made;
  {
    // The inner block ends the object's life, so the checks after it see what its destructor left
    // behind.
    PrivateDirectory scratch("kiv-installer-check", "the check", base.string());
    made = scratch.Path();
    ASSERT_FALSE(made.empty()) << kiv::testing::CapturedText();
    EXPECT_EQ(fs::path(made).parent_path(), base);
    EXPECT_EQ(ModeOf(base), 0700u);
    EXPECT_EQ(ModeOf(made), 0700u);
    kiv::testing::WriteFile(fs::path(made) / "sub" / "file", "x");
    fs::create_directory_symlink(dir / "outside", fs::path(made) / "link");
    fs::create_directory_symlink(dir / "outside", fs::path(made) / "sub" / "link");
  }
  // symlink_status does not follow links, so even a dangling link left at this path would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
  EXPECT_TRUE(fs::is_directory(base));
  EXPECT_EQ(kiv::testing::ReadFile(dir / "outside" / "keep"), "keep");
}

// A base that is a link, or that another user owns or can write, is refused and nothing is made.
TEST(PrivateDirectoryTest, BaseOthersControlIsRefused) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "changing owners needs root";
  }
  kiv::testing::TempDir dir;
  const fs::path base = dir / "base";
  const fs::path target = dir / "target";
  struct Case {
    const char *what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link to a root-only directory", [&] { fs::create_directory_symlink(target, base); }},
      {"another user's",
       [&] {
         fs::create_directory(base);
         ASSERT_EQ(::chown(base.c_str(), 4242, 4242), 0);
       }},
      {"group-writable",
       [&] {
         // The mode is set by a separate chmod because the umask could strip the group's write bit
         // at creation.
         fs::create_directory(base);
         ::chmod(base.c_str(), 0770);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kiv::testing::InstallCapturingLogger();
    // Each case starts from a missing base and an empty target. remove_all deletes a planted link
    // without touching what it points to.
    fs::remove_all(base);
    fs::remove_all(target);
    fs::create_directory(target);
    c.plant();
    PrivateDirectory scratch("kiv-installer-check", "the check", base.string());
    EXPECT_EQ(scratch.Path(), "");
    EXPECT_TRUE(
        Logged("ERROR", "cannot create a private directory for the check: " + base.string() +
                            " must be a directory owned by root and writable only by root"))
        << kiv::testing::CapturedText();
    EXPECT_TRUE(fs::is_empty(target));
  }
}

} // namespace
} // namespace kiv::cmd
