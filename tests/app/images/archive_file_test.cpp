#include "app/images/archive_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace kiv::images {
namespace {

using kiv::testing::TempDir;
using kiv::testing::WriteFile;

// Files root must not load: each is refused by its name and by the open alike, at once (a FIFO
// that made the open wait would hang the test instead).
struct RefusedFile {
  std::string name;
  std::function<std::string(const TempDir &)> make; // returns the path to give
  std::string why;
};

class RefusedFiles : public ::testing::TestWithParam<RefusedFile> {};

TEST_P(RefusedFiles, AreRefusedWithTheReason) {
  TempDir dir;
  const std::string path = GetParam().make(dir);
  auto byName = ArchivePathRefusal(path);
  ASSERT_TRUE(byName.has_value());
  EXPECT_NE(std::string::npos, byName->find(GetParam().why)) << *byName;
  std::string why;
  EXPECT_EQ(nullptr, ArchiveFile::Open(path, &why));
  EXPECT_NE(std::string::npos, why.find(GetParam().why)) << why;
}

std::string Archive(const TempDir &dir, mode_t mode) {
  WriteFile(dir / "images.tar", "tar bytes");
  ::chmod((dir / "images.tar").c_str(), mode);
  return (dir / "images.tar").string();
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFiles,
    ::testing::Values(
        RefusedFile{"SymbolicLink",
                    [](const TempDir &d) {
                      Archive(d, 0644);
                      std::filesystem::create_symlink(d / "images.tar", d / "link.tar");
                      return (d / "link.tar").string();
                    },
                    "it is a symbolic link"},
        RefusedFile{"Fifo",
                    [](const TempDir &d) {
                      ::mkfifo((d / "fifo.tar").c_str(), 0600);
                      return (d / "fifo.tar").string();
                    },
                    "it is a FIFO, not a regular file"},
        RefusedFile{"Device", [](const TempDir &) { return std::string("/dev/null"); },
                    "it is a device, not a regular file"},
        RefusedFile{"Directory", [](const TempDir &d) { return d.path().string(); },
                    "it is a directory"},
        RefusedFile{"WritableByOthers", [](const TempDir &d) { return Archive(d, 0646); },
                    "it can be written by its group or by others"},
        RefusedFile{"WritableByItsGroup", [](const TempDir &d) { return Archive(d, 0664); },
                    "it can be written by its group or by others"},
        RefusedFile{"Absent", [](const TempDir &d) { return (d / "absent.tar").string(); },
                    "No such file"}),
    [](const auto &test) { return test.param.name; });

TEST(ArchiveFile, FileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file away";
  }
  TempDir dir;
  const std::string path = Archive(dir, 0644);
  ASSERT_EQ(0, ::chown(path.c_str(), 4242, 4242));
  std::string why;
  EXPECT_EQ(nullptr, ArchiveFile::Open(path, &why));
  EXPECT_NE(std::string::npos, why.find("it belongs to user 4242")) << why;
}

// Whatever takes the name after the open, the descriptor reads the file that was checked.
TEST(ArchiveFile, ReadsTheOpenedFileWhateverTakesItsName) {
  TempDir dir;
  const std::string path = Archive(dir, 0600);
  std::string why;
  auto file = ArchiveFile::Open(path, &why);
  ASSERT_NE(nullptr, file) << why;
  WriteFile(dir / "other.tar", "other bytes, longer");
  std::filesystem::rename(dir / "other.tar", path);
  std::string buf(64, '\0');
  ssize_t got = file->ReadAt(buf.data(), buf.size(), 0);
  ASSERT_EQ(9, got);
  EXPECT_EQ("tar bytes", buf.substr(0, 9));
  EXPECT_EQ(9u, file->Size());
  EXPECT_EQ("bytes", buf.substr(4, 5));
  got = file->ReadAt(buf.data(), 3, 4);
  EXPECT_EQ("byt", buf.substr(0, got));
}

} // namespace
} // namespace kiv::images
