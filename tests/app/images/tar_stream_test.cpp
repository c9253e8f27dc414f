#include "app/images/tar_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/images/archive_fixture.h"
#include "support/temp_dir.h"

namespace kiv::images {
namespace {

using namespace testing;
using kiv::testing::TempDir;

// An archive is told by its content: each row writes the station's archive compressed (or not),
// changes the bytes as a carrier or an attacker might, and names the file as it likes.
struct StreamCase {
  std::string name;
  Compression compression;
  std::string fileName;
  std::function<std::string(const std::string &packed, const std::string &tar)> change;
  std::string fault; // empty when the archive is taken
};

class CompressedArchives : public ::testing::TestWithParam<StreamCase> {};

TEST_P(CompressedArchives, AreReadByTheirContent) {
  TempDir dir;
  // GNU tar's record padding after the marker, as a hand-made archive has it.
  const std::string tar = MakeArchive(TwoImages(), Layout::Legacy).Bytes(std::string(4096, '\0'));
  const std::string packed = Compressed(tar, GetParam().compression);
  ASSERT_FALSE(packed.empty());
  const std::string path = (dir / GetParam().fileName).string();
  kiv::testing::WriteFile(path, GetParam().change(packed, tar));

  ArchiveCheck check = CheckFile(path);
  if (GetParam().fault.empty()) {
    ASSERT_TRUE(check.Ok()) << check.faults.front();
    // Through the end marker, without the padding: what the engine will get.
    EXPECT_EQ(tar.size() - 4096 + 1024, check.tarBytes);
    std::string why;
    auto index = IndexFile(path, &why);
    ASSERT_TRUE(index) << why;
    EXPECT_EQ(GetParam().compression, index->compression);
  } else {
    ASSERT_FALSE(check.faults.empty());
    EXPECT_NE(std::string::npos, check.faults.front().find(GetParam().fault))
        << check.faults.front();
  }
}

std::string AsIs(const std::string &packed, const std::string &) {
  return packed;
}
std::string CutInHalf(const std::string &packed, const std::string &) {
  return packed.substr(0, packed.size() / 2);
}
std::string WithJunkAfter(const std::string &packed, const std::string &) {
  return packed + "junk after the stream";
}
// Two members (gzip) or frames (zstd) one after the other, as parallel compressors write them.
std::function<std::string(const std::string &, const std::string &)> InTwoParts(Compression c) {
  return [c](const std::string &, const std::string &tar) {
    return Compressed(tar.substr(0, 3000), c) + Compressed(tar.substr(3000), c);
  };
}
std::function<std::string(const std::string &, const std::string &)> FlipByteFromEnd(size_t back) {
  return [back](const std::string &packed, const std::string &) {
    std::string out = packed;
    out[out.size() - back] ^= 0x5a;
    return out;
  };
}

INSTANTIATE_TEST_SUITE_P(
    Stream, CompressedArchives,
    ::testing::Values(
        StreamCase{"PlainTar", Compression::kNone, "images.tar", AsIs, ""},
        StreamCase{"Gzip", Compression::kGzip, "images.tar.gz", AsIs, ""},
        StreamCase{"Zstd", Compression::kZstd, "images.tar.zst", AsIs, ""},
        StreamCase{"GzipNamedTar", Compression::kGzip, "images.tar", AsIs, ""},
        StreamCase{"ZstdNamedGzip", Compression::kZstd, "images.tar.gz", AsIs, ""},
        StreamCase{"PlainNamedZstd", Compression::kNone, "images.tar.zst", AsIs, ""},
        StreamCase{"GzipInTwoMembers", Compression::kGzip, "images.tgz",
                   InTwoParts(Compression::kGzip), ""},
        StreamCase{"ZstdInTwoFrames", Compression::kZstd, "images.tar.zst",
                   InTwoParts(Compression::kZstd), ""},
        StreamCase{"GzipCutShort", Compression::kGzip, "images.tar.gz", CutInHalf,
                   "the gzip stream is cut short"},
        StreamCase{"ZstdCutShort", Compression::kZstd, "images.tar.zst", CutInHalf,
                   "the zstd stream is cut short"},
        // The last bytes: gzip's CRC (before the length) and zstd's checksum, which only a read
        // to the stream's end sees.
        StreamCase{"GzipCrcWrong", Compression::kGzip, "images.tar.gz", FlipByteFromEnd(5),
                   "the gzip stream is damaged (incorrect data check)"},
        StreamCase{"ZstdChecksumWrong", Compression::kZstd, "images.tar.zst", FlipByteFromEnd(1),
                   "the zstd stream is damaged"},
        StreamCase{"GzipJunkAfter", Compression::kGzip, "images.tar.gz", WithJunkAfter,
                   "the gzip stream is damaged"},
        StreamCase{"ZstdJunkAfter", Compression::kZstd, "images.tar.zst", WithJunkAfter,
                   "the zstd stream is damaged"},
        StreamCase{"PlainWithALongTail", Compression::kNone, "images.tar",
                   [](const std::string &packed, const std::string &) {
                     return packed + std::string(2 << 20, '\0');
                   },
                   "more than 1024 KiB follow its end-of-archive marker"},
        // A frame that asks for a 2 GiB window: refused before anything is allocated for it.
        StreamCase{"ZstdHugeWindow", Compression::kZstd, "images.tar.zst",
                   [](const std::string &, const std::string &) {
                     // Magic, a descriptor with no content size, window log 10 + 21, one empty
                     // last raw block.
                     return std::string("\x28\xb5\x2f\xfd\x00\xa8\x01\x00\x00", 9);
                   },
                   "the zstd stream asks for a window larger than 128 MiB"},
        StreamCase{"Xz", Compression::kNone, "images.tar.xz",
                   [](const std::string &packed, const std::string &) {
                     return std::string("\xfd"
                                        "7zXZ\0",
                                        6) +
                            packed;
                   },
                   "it is compressed with xz, which the installer does not read"}),
    [](const auto &test) { return test.param.name; });

// The tar the save wrote, compressed by the save's own writer, reads back whole; a signal between
// two pieces stops it.
class CompressTarTest : public ::testing::TestWithParam<Compression> {};

TEST_P(CompressTarTest, WritesWhatTheReaderReadsAndStopsWhenAsked) {
  TempDir dir;
  // Larger than one piece of the writer, so that the stop is asked more than once.
  std::string tar =
      MakeArchive({{"127.0.0.2/kiv/big:1", {std::string(3 << 20, 'x'), "top"}}}, Layout::Legacy)
          .Bytes();
  kiv::testing::WriteFile(dir / "images.tar", tar);
  std::string why;
  auto plain = ArchiveFile::Open((dir / "images.tar").string(), &why);
  ASSERT_TRUE(plain) << why;
  for (int stopAfter : {-1, 2}) {
    SCOPED_TRACE(stopAfter);
    const std::string out = (dir / "out").string();
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    int asked = 0;
    bool ok = CompressTar(
        *plain, GetParam(), fd, [&] { return ++asked > stopAfter && stopAfter >= 0; }, &why);
    ::close(fd);
    if (stopAfter >= 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ("interrupted", why);
      continue;
    }
    ASSERT_TRUE(ok) << why;
    auto check = CheckFile(out);
    ASSERT_TRUE(check.Ok()) << check.faults.front();
    EXPECT_EQ(tar.size(), check.tarBytes);
    EXPECT_LT(std::filesystem::file_size(out), tar.size() / 10);
  }
}

INSTANTIATE_TEST_SUITE_P(Compressions, CompressTarTest,
                         ::testing::Values(Compression::kGzip, Compression::kZstd),
                         [](const auto &test) { return std::string(CompressionName(test.param)); });

TEST(CompressionForName, FollowsTheSuffix) {
  for (const auto &[name, want] :
       std::vector<std::pair<std::string, Compression>>{{"a.tar", Compression::kNone},
                                                        {"a", Compression::kNone},
                                                        {"a.tar.gz", Compression::kGzip},
                                                        {"a.tgz", Compression::kGzip},
                                                        {"a.tar.zst", Compression::kZstd},
                                                        {"a.tzst", Compression::kZstd},
                                                        {"a.zst.tar", Compression::kNone}}) {
    EXPECT_EQ(want, CompressionForName(name)) << name;
  }
}

} // namespace
} // namespace kiv::images
