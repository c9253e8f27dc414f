/*
 * Checks which files are read on behalf of a privileged caller and how much of them is returned.
 * The first test plants one kind of file per case and compares status, reason and content; the
 * second covers the size limit. Cases that change a file's owner run only as root.
 */
#include "app/host/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"

namespace kiv::host {
namespace {

using Status = OwnedRead::Status;

// What another user or a container may leave where root reads: only a regular file with one
// name, of an owner root trusts there, is read, and nothing makes the read wait.
TEST(ReadOwnedFileTest, ReadsOnlyARegularFileOfATrustedOwner) {
  kiv::testing::TempDir dir;
  // Its content differs from the "mine" of the accepted cases, so reading it through a link would
  // show.
  auto secret = dir / "secret";
  kiv::testing::WriteFile(secret, "root only");
  const bool root = ::geteuid() == 0;
  struct Case {
    const char *what;
    std::function<void(const std::filesystem::path &)> plant;
    Status want;
    const char *why;
    bool needsRoot = false;
  };
  // The FIFO has no writer, so an ordinary blocking open for reading would hang the test instead
  // of failing it.
  const std::vector<Case> cases = {
      {"own file", [](auto &p) { kiv::testing::WriteFile(p, "mine"); }, Status::Ok, ""},
      {"missing", [](auto &) {}, Status::Missing, "No such file or directory"},
      {"link", [&](auto &p) { std::filesystem::create_symlink(secret, p); }, Status::Refused,
       "a link"},
      {"hard link", [&](auto &p) { std::filesystem::create_hard_link(secret, p); }, Status::Refused,
       "a file with more than one name (a hard link)"},
      {"FIFO", [](auto &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Status::Refused,
       "not a regular file"},
      {"directory", [](auto &p) { std::filesystem::create_directory(p); }, Status::Refused,
       "a directory"},
      {"another user's file",
       [](auto &p) {
         kiv::testing::WriteFile(p, "theirs");
         ASSERT_EQ(::chown(p.c_str(), 4343, 4343), 0);
       },
       Status::Refused, "owned by another user (uid 4343)", true},
      {"the trusted user's file",
       [](auto &p) {
         kiv::testing::WriteFile(p, "mine");
         ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
       },
       Status::Ok, "", true},
  };
  for (const auto &c : cases) {
    // Skips single cases, so the others still run without root.
    if (c.needsRoot && !root) {
      continue;
    }
    SCOPED_TRACE(c.what);
    // The case's own text serves as the file name, which gives each case a fresh path without any
    // cleanup.
    auto path = dir / c.what;
    c.plant(path);
    // Two owners are accepted, the caller and uid 4242. The file owned by 4343 is therefore
    // refused, and the reason names that uid.
    OwnedRead read = ReadOwnedFile(path.string(), {::geteuid(), 4242});
    EXPECT_EQ(read.status, c.want);
    EXPECT_EQ(read.why, c.why);
    // A refused or missing file must yield no content at all, not a part of it.
    EXPECT_EQ(read.content, c.want == Status::Ok ? "mine" : "");
  }
}

TEST(ReadOwnedFileTest, LongFileIsReadToItsEnd) {
  kiv::testing::TempDir dir;
  kiv::testing::WriteFile(dir / "log", "0123456789");
  // The limit of 4 keeps the end of the file, not its start: of ten bytes the last four, "6789",
  // remain, and cut tells the caller that something was dropped.
  OwnedRead read = ReadOwnedFile((dir / "log").string(), {::geteuid()}, 4);
  EXPECT_EQ(read.status, Status::Ok);
  EXPECT_EQ(read.content, "6789");
  EXPECT_TRUE(read.cut);
}

} // namespace
} // namespace kiv::host
