/*
 * Checks that writes relative to an open directory stay inside it, whatever links lie below it or
 * take its place. The tests open the directory first and then write by relative name. Afterwards
 * they look both inside, for the new file, and outside, for any change.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "app/host/open_directory.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::host {
namespace {

using kiv::testing::ReadFile;
using kiv::testing::WriteFile;

// Writes below an open directory: whatever is planted below it, a link is never followed and
// nothing outside changes.
TEST(OpenDirectoryTest, WritesNeverFollowALinkBelowTheDirectory) {
  kiv::testing::InstallCapturingLogger();
  kiv::testing::TempDir dir;
  const auto root = dir / "root";
  const auto outside = dir / "outside";
  struct Case {
    const char *what;
    std::function<void()> plant;
    const char *rel;
    bool written;
  };
  // A link is treated differently by position. As the last name it is replaced by the new file,
  // and as a folder on the way it makes the write fail. A missing folder is a failure too: it is
  // not created.
  const Case cases[] = {
      {"a plain folder", [&] { std::filesystem::create_directory(root / "sub"); }, "sub/f", true},
      {"the file a link to a file outside",
       [&] { std::filesystem::create_symlink(outside / "theirs", root / "f"); }, "f", true},
      {"the folder a link to a folder outside",
       [&] { std::filesystem::create_directory_symlink(outside, root / "sub"); }, "sub/f", false},
      {"a deeper folder a link",
       [&] {
         std::filesystem::create_directory(root / "sub");
         std::filesystem::create_directory_symlink(outside, root / "sub/deeper");
       },
       "sub/deeper/f", false},
      {"a folder missing", [] {}, "sub/f", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Both trees are rebuilt, so a link or file planted by one case cannot affect the next.
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(outside);
    WriteFile(outside / "theirs", "theirs");
    c.plant();
    std::string why;
    OpenDirectory open = OpenDirectory::Open(root.string(), &why);
    ASSERT_TRUE(open.Valid()) << why;
    // Cleared so that the text checked below can come only from Write.
    why.clear();
    EXPECT_EQ(open.Write(c.rel, "ours", 0640, &why), c.written) << why;
    EXPECT_EQ(ReadFile(outside / "theirs"), "theirs");
    // The one entry is the file placed there above, so neither the new file nor a temporary one
    // has landed outside.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);
    if (c.written) {
      EXPECT_EQ(ReadFile(root / c.rel), "ours");
      // ReadFile would follow a link, so this check is what shows that the link itself was
      // replaced.
      EXPECT_FALSE(std::filesystem::is_symlink(root / c.rel));
      struct stat st {};
      ASSERT_EQ(::lstat((root / c.rel).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    } else {
      // The caller passed a relative name, but the reason gives the full path below the root.
      EXPECT_NE(why.find("open " + (root / c.rel).string()), std::string::npos) << why;
    }
  }
}

// Held open, the directory is the one written into even when its path is swapped for a link
// afterwards.
TEST(OpenDirectoryTest, TheDirectoryHeldOpenIsTheOneWrittenInto) {
  kiv::testing::TempDir dir;
  std::filesystem::create_directories(dir / "root");
  std::filesystem::create_directories(dir / "outside");
  std::string why;
  OpenDirectory open = OpenDirectory::Open((dir / "root").string(), &why);
  ASSERT_TRUE(open.Valid()) << why;
  // Swaps the path after the open: the directory moves away and a link to another one takes its
  // name. A write that looked the path up again would end in "outside".
  std::filesystem::rename(dir / "root", dir / "moved");
  std::filesystem::create_directory_symlink(dir / "outside", dir / "root");
  ASSERT_TRUE(open.Write("f", "ours", 0644, &why)) << why;
  EXPECT_EQ(ReadFile(dir / "moved/f"), "ours");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));

  // Opening by path meets the link and is refused, while the directory opened earlier stayed
  // usable.
  EXPECT_FALSE(OpenDirectory::Open((dir / "root").string(), &why).Valid());
  EXPECT_EQ(why, (dir / "root").string() + " is a link or no directory");
}

} // namespace
} // namespace kiv::host
