/*
 * Checks that a file is replaced as a whole, with the intended mode and owner, and that no
 * temporary file stays beside it. The tests plant older files, leftovers or a link in a temporary
 * directory, call WriteFileAtomic once per setup, and then inspect the directory as well as the
 * file. Failures are read from the reason string that the caller passes in.
 */
#include "app/host/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace kiv::host {
namespace {

using kiv::testing::ReadFile;
using kiv::testing::TempDir;
using kiv::testing::WriteFile;

using kiv::testing::ModeOf;

TEST(WriteFileAtomicTest, ReplacesTheContentWithTheModeItsPolicyGives) {
  struct Case {
    const char *name;
    bool existing;
    ModePolicy policy;
    mode_t want;
  };
  // The older file has 0604 and the call asks for 0640, so the result shows which one was used.
  // KeepExisting falls back to the mode asked for when there is no file to take it from.
  const Case cases[] = {
      {"new file, exact", false, ModePolicy::Exact, 0640},
      {"new file, keep", false, ModePolicy::KeepExisting, 0640},
      {"older file, exact", true, ModePolicy::Exact, 0640},
      {"older file, keep", true, ModePolicy::KeepExisting, 0604},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir / "kiv.json";
    if (c.existing) {
      // Longer than "{}", so writing over the old file in place without truncating it would leave
      // a visible tail.
      WriteFile(file, "old content that is longer than the new one");
      ::chmod(file.c_str(), 0604);
    }
    std::string reason;
    ASSERT_TRUE(WriteFileAtomic(file.string(), "{}", 0640, c.policy, &reason)) << reason;
    EXPECT_EQ(ReadFile(file), "{}");
    EXPECT_EQ(ModeOf(file), c.want);
    // One entry means that the temporary file is gone after the rename.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

// A run killed between writing and renaming leaves a temporary file; the next write of the same
// file removes it, and nothing that only looks alike.
TEST(WriteFileAtomicTest, RemovesTemporariesAKilledRunLeft) {
  TempDir dir;
  // A leftover is a dot, the target's full name, another dot and six letters or digits.
  const char *left[] = {".docker-compose.yaml.fG8HUm", ".docker-compose.yaml.000000"};
  // Each name misses the pattern in one way: three characters, seven characters, a dash among the
  // six, no leading dot, and another target's name.
  const char *kept[] = {".docker-compose.yaml.abc", ".docker-compose.yaml.abcdefg",
                        ".docker-compose.yaml.ab-cde", "docker-compose.yaml.abcdef", ".env.abcdef"};
  for (const char *name : left) {
    WriteFile(dir / name, "half a compose fi");
  }
  for (const char *name : kept) {
    WriteFile(dir / name, "someone else's");
  }
  // The name fits the pattern (dirABC has six letters), but it is a directory and must stay.
  std::filesystem::create_directory(dir / ".docker-compose.yaml.dirABC");
  std::string reason;
  ASSERT_TRUE(WriteFileAtomic((dir / "docker-compose.yaml").string(), "services: {}\n", 0640,
                              ModePolicy::Exact, &reason))
      << reason;
  for (const char *name : left) {
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  }
  for (const char *name : kept) {
    EXPECT_EQ(ReadFile(dir / name), "someone else's") << name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".docker-compose.yaml.dirABC"));
}

// In a directory another user can write, the name may be a link by the time root acts on it: an
// owner goes on the written file itself, and a link in the target's place lends it nothing.
TEST(WriteFileAtomicTest, OwnerAndModeNeverReachWhatALinkNames) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "changing owners needs root";
  }
  TempDir dir;
  auto target = dir / "root-only";
  WriteFile(target, "root's");
  ::chmod(target.c_str(), 0604);
  auto file = dir / "cert.pem";
  std::filesystem::create_symlink(target, file);
  std::string reason;
  // KeepExisting meets a link here. The file must get the 0644 passed in and not the 0604 of the
  // link's target, so the old mode may not be read through the link.
  ASSERT_TRUE(WriteFileAtomic(file.string(), "pem", 0644, ModePolicy::KeepExisting, &reason,
                              FileOwner{4242, 4343}))
      << reason;
  struct stat st {};
  // lstat looks at the name itself; stat would also be content with a link to a regular file.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  // The link's target keeps its owner, mode and content.
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(ReadFile(target), "root's");
}

TEST(WriteFileAtomicTest, MissingDirectoryIsAFailureWithItsReason) {
  TempDir dir;
  std::string reason;
  EXPECT_FALSE(
      WriteFileAtomic((dir / "no/such/file").string(), "x", 0600, ModePolicy::Exact, &reason));
  // The reason names the file the caller asked for, not the temporary name that was to be opened.
  EXPECT_EQ(reason, "open " + (dir / "no/such/file").string() + ": No such file or directory");
}

} // namespace
} // namespace kiv::host
