#include "app/images/image_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "app/engine/fake_backend.h"
#include "app/images/archive_check.h"
#include "app/images/archive_fixture.h"
#include "app/interrupt/interrupt.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::images {
namespace {

using namespace testing;
using engine::testing::FakeBackend;
using kiv::testing::TempDir;

// The names in the directory, so that a failed save can be seen to leave nothing behind.
std::vector<std::string> Names(const TempDir &dir) {
  std::vector<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

class SaveArchiveTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    FixtureArchive a = MakeArchive(TwoImages(), Layout::Legacy, false);
    engine.saveArchive = a.Bytes();
    for (const auto &image : a.manifest.images) {
      engine.imageIds[image.reference] = image.digest;
      images.push_back(image.reference);
    }
  }
  void TearDown() override { interrupt::SimulateForTests(0); }
  bool Save() { return SaveArchive(engine, images, file, "26.8.0", &saved); }
  TempDir dir;
  std::string file = (dir / "station-images.tar").string();
  FakeBackend engine;
  std::vector<std::string> images;
  SavedArchive saved;
};

TEST_F(SaveArchiveTest, WritesOneCheckedArchiveWithItsManifest) {
  images.push_back(images.front()); // an image named twice is saved once
  ASSERT_TRUE(Save()) << kiv::testing::CapturedText();
  EXPECT_TRUE(engine.Called("SaveImages 127.0.0.2/kiv/redis:8,127.0.0.2/kiv/api:26.8.1"));
  EXPECT_EQ(2u, saved.images);
  EXPECT_EQ(std::filesystem::file_size(file), saved.bytes);
  auto names = Names(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"station-images.tar", "station-images.tar.sha256"}), names);
  // As sha256sum writes it, so that `sha256sum -c` checks the archive beside it.
  const std::string sha = Sha256(kiv::testing::ReadFile(file));
  EXPECT_EQ(sha, saved.sha256);
  EXPECT_EQ(sha + "  station-images.tar\n", kiv::testing::ReadFile(file + ".sha256"));
  EXPECT_EQ(std::filesystem::perms(0644),
            std::filesystem::status(file).permissions() & std::filesystem::perms::all);

  ArchiveCheck check = CheckFile(file);
  ASSERT_TRUE(check.Ok()) << check.faults.front();
  EXPECT_EQ("26.8.0", check.manifest->installerVersion);
  ASSERT_EQ(2u, check.manifest->images.size());
  EXPECT_EQ(engine.imageIds["127.0.0.2/kiv/api:26.8.1"], check.manifest->images[1].digest);
}

// A compressed name gives a compressed archive, told by its first bytes; the digest and
// FILE.sha256 are over the file as written, and it checks as the install will check it.
TEST_F(SaveArchiveTest, CompressesAsTheNameAsks) {
  for (const auto &[name, magic] : std::vector<std::pair<std::string, std::string>>{
           {"station-images.tar.gz", "\x1f\x8b"}, {"station-images.tar.zst", "\x28\xb5\x2f\xfd"}}) {
    SCOPED_TRACE(name);
    file = (dir / name).string();
    ASSERT_TRUE(Save()) << kiv::testing::CapturedText();
    const std::string bytes = kiv::testing::ReadFile(file);
    EXPECT_EQ(magic, bytes.substr(0, magic.size()));
    EXPECT_EQ(Sha256(bytes), saved.sha256);
    EXPECT_EQ(bytes.size(), saved.bytes);
    EXPECT_EQ(Sha256(bytes) + "  " + name + "\n", kiv::testing::ReadFile(file + ".sha256"));
    ArchiveCheck check = CheckFile(file);
    EXPECT_TRUE(check.Ok()) << (check.faults.empty() ? "" : check.faults.front());
  }
  auto names = Names(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"station-images.tar.gz", "station-images.tar.gz.sha256",
                                      "station-images.tar.zst", "station-images.tar.zst.sha256"}),
            names);
}

// A failed save leaves nothing at the archive's name and no part file beside it; an archive
// already there stays as it was.
struct SaveFault {
  std::string name;
  std::function<void(FakeBackend &)> change;
  std::string error;
};

// Each fault under each name a save can be given: the compressed ones pass through one more part
// file.
class SaveFaults : public SaveArchiveTest,
                   public ::testing::WithParamInterface<std::tuple<SaveFault, std::string>> {};

TEST_P(SaveFaults, LeaveNothingBehind) {
  const auto &[fault, name] = GetParam();
  file = (dir / name).string();
  kiv::testing::WriteFile(file, "an older archive");
  fault.change(engine);
  EXPECT_FALSE(Save());
  EXPECT_FALSE(log::Get().IsSuccess());
  EXPECT_NE(std::string::npos, kiv::testing::CapturedText().find(fault.error))
      << kiv::testing::CapturedText();
  EXPECT_EQ(std::vector<std::string>{name}, Names(dir));
  EXPECT_EQ("an older archive", kiv::testing::ReadFile(file));
}

INSTANTIATE_TEST_SUITE_P(
    Engine, SaveFaults,
    ::testing::Combine(::testing::Values(SaveFault{"ImageNotLocal",
                                                   [](FakeBackend &e) {
                                                     e.imageIds.erase("127.0.0.2/kiv/redis:8");
                                                   },
                                                   "cannot inspect image 127.0.0.2/kiv/redis:8: No "
                                                   "such image"},
                                         SaveFault{"EngineRefusesTheSave",
                                                   [](FakeBackend &e) {
                                                     e.saveError =
                                                         "Error response from daemon: boom";
                                                   },
                                                   "cannot save the images to"},
                                         // A signal ends the transfer wherever it is; the engine's
                                         // own words do not matter.
                                         SaveFault{"Interrupted",
                                                   [](FakeBackend &e) {
                                                     e.savePiece = 512;
                                                     interrupt::SimulateForTests(2);
                                                   },
                                                   ": interrupted"},
                                         // Just after the transfer, before the check and the
                                         // compression.
                                         SaveFault{"InterruptedAfterTheTransfer",
                                                   [](FakeBackend &e) {
                                                     e.afterSave = [] {
                                                       interrupt::SimulateForTests(15);
                                                     };
                                                   },
                                                   ": interrupted"},
                                         SaveFault{
                                             "ArchiveCutShort",
                                             [](FakeBackend &e) {
                                               e.saveArchive.resize(e.saveArchive.size() / 2);
                                             },
                                             "the engine's archive of the images cannot be read"},
                                         // The engine's ID names another configuration than the one
                                         // it wrote.
                                         SaveFault{"ArchiveDisagreesWithTheEngine",
                                                   [](FakeBackend &e) {
                                                     e.imageIds["127.0.0.2/kiv/redis:8"] =
                                                         "sha256:" + std::string(64, 'c');
                                                   },
                                                   "the engine's archive is not whole: image "
                                                   "127.0.0.2/kiv/redis:8 is damaged"}),
                       ::testing::Values("station-images.tar", "station-images.tar.gz",
                                         "station-images.tar.zst")),
    [](const auto &test) {
      std::string name = std::get<1>(test.param);
      std::replace(name.begin(), name.end(), '.', '_');
      std::replace(name.begin(), name.end(), '-', '_');
      return std::get<0>(test.param).name + "_" + name;
    });

// A pin from the saving host is compared before the archive is read as a tar file: a rebuilt
// archive that agrees with itself passes every other check.
struct PinCase {
  std::string name;
  std::function<std::string(const FixtureArchive &real)> bytes; // what the file holds
  std::function<std::string(const FixtureArchive &real)> pin;
  std::string error; // empty when the archive is taken
};

class PinnedArchives : public ::testing::TestWithParam<PinCase> {};

TEST_P(PinnedArchives, AreTakenOnlyWithTheirOwnDigest) {
  kiv::testing::InstallCapturingLogger();
  TempDir dir;
  FixtureArchive real = MakeArchive(TwoImages(), Layout::Legacy);
  const std::string path = (dir / "images.tar").string();
  kiv::testing::WriteFile(path, GetParam().bytes(real));
  std::string why;
  auto file = ArchiveFile::Open(path, &why);
  ASSERT_NE(nullptr, file) << why;
  auto manifest = VerifyArchive(*file, GetParam().pin(real));
  EXPECT_EQ(GetParam().error.empty(), manifest.has_value()) << kiv::testing::CapturedText();
  if (!GetParam().error.empty()) {
    EXPECT_NE(std::string::npos, kiv::testing::CapturedText().find(GetParam().error))
        << kiv::testing::CapturedText();
  }
}

std::string RealSha(const FixtureArchive &real) {
  return Sha256(real.Bytes());
}

INSTANTIATE_TEST_SUITE_P(
    Pin, PinnedArchives,
    ::testing::Values(
        PinCase{"Matches", [](const FixtureArchive &a) { return a.Bytes(); }, RealSha, ""},
        PinCase{"InAnyCase", [](const FixtureArchive &a) { return a.Bytes(); },
                [](const FixtureArchive &a) {
                  std::string upper = RealSha(a);
                  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
                  return upper;
                },
                ""},
        // Consistent in itself, with another image under the real one's reference.
        PinCase{"RebuiltWithAnotherImage",
                [](const FixtureArchive &) {
                  return MakeArchive({{"127.0.0.2/kiv/redis:8", {"evil layer"}},
                                      {"127.0.0.2/kiv/api:26.8.1", {"api layer"}}},
                                     Layout::Legacy)
                      .Bytes();
                },
                RealSha, "not the "},
        // Without the pin nothing tells it from the real one.
        PinCase{"RebuiltWithoutAPin",
                [](const FixtureArchive &) {
                  return MakeArchive({{"127.0.0.2/kiv/redis:8", {"evil layer"}}}, Layout::Legacy)
                      .Bytes();
                },
                [](const FixtureArchive &) { return std::string(); }, ""},
        PinCase{"WrongPin", [](const FixtureArchive &a) { return a.Bytes(); },
                [](const FixtureArchive &) { return std::string(64, '0'); }, "has the SHA-256 "},
        // Nothing of the file is read as a tar archive before the digest is compared.
        PinCase{"NoTarAtAll", [](const FixtureArchive &) { return std::string("not a tar"); },
                RealSha, "given with --images-sha256: it is not the archive that was saved"}),
    [](const auto &test) { return test.param.name; });

// The load goes through the checked descriptor, and the engine's word on every image's ID is
// what counts afterwards, not the archive's.
struct LoadCase {
  std::string name;
  std::function<void(FakeBackend &, const ArchiveManifest &)> engine;
  std::string error; // empty when the load is taken
};

class LoadArchives : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadArchives, AreTakenOnlyWithTheManifestsIds) {
  kiv::testing::InstallCapturingLogger();
  TempDir dir;
  FixtureArchive a = MakeArchive(TwoImages(), Layout::Legacy);
  const std::string path = (dir / "images.tar").string();
  kiv::testing::WriteFile(path, a.Bytes());
  std::string why;
  auto file = ArchiveFile::Open(path, &why);
  ASSERT_NE(nullptr, file) << why;
  // What takes the name after the check is not what the engine gets.
  kiv::testing::WriteFile(dir / "swapped.tar", "another archive");
  std::filesystem::rename(dir / "swapped.tar", path);

  FakeBackend engine;
  for (const auto &image : a.manifest.images) {
    engine.loadIds[image.reference] = image.digest;
  }
  GetParam().engine(engine, a.manifest);
  const bool loaded = LoadArchive(engine, *file, {a.manifest, a.Bytes().size()});
  EXPECT_EQ(a.Bytes(), engine.loaded);
  EXPECT_EQ(GetParam().error.empty(), loaded) << kiv::testing::CapturedText();
  if (!GetParam().error.empty()) {
    EXPECT_NE(std::string::npos, kiv::testing::CapturedText().find(GetParam().error))
        << kiv::testing::CapturedText();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Load, LoadArchives,
    ::testing::Values(
        LoadCase{"Sound", [](FakeBackend &, const ArchiveManifest &) {}, ""},
        LoadCase{"EngineRefuses",
                 [](FakeBackend &e, const ArchiveManifest &) { e.loadError = "unexpected EOF"; },
                 "images.tar: unexpected EOF"},
        // An image the engine already had under the tag, or another image the file carried.
        LoadCase{"IdDiffersFromTheManifest",
                 [](FakeBackend &e, const ArchiveManifest &m) {
                   e.loadIds[m.images[1].reference] = "sha256:" + std::string(64, 'e');
                 },
                 "image 127.0.0.2/kiv/api:26.8.1 was loaded as sha256:eeee"},
        LoadCase{"ImageAbsentAfterTheLoad",
                 [](FakeBackend &e, const ArchiveManifest &m) {
                   e.loadIds.erase(m.images[0].reference);
                 },
                 "image 127.0.0.2/kiv/redis:8 is not in the engine after the archive's load"}),
    [](const auto &test) { return test.param.name; });

// The engine gets the checked tar, decompressed again from the opened file and nothing after
// its end marker; a file cut short since the check fails the load instead of feeding the engine
// less.
class CompressedLoads : public ::testing::TestWithParam<Compression> {};

TEST_P(CompressedLoads, SendTheCheckedTarThroughTheOpenedFile) {
  for (bool cutAfterTheCheck : {false, true}) {
    SCOPED_TRACE(cutAfterTheCheck);
    kiv::testing::InstallCapturingLogger();
    TempDir dir;
    FixtureArchive a = MakeArchive(TwoImages(), Layout::Oci);
    const std::string packed = Compressed(a.Bytes(std::string(4096, '\0')), GetParam());
    const std::string path = (dir / "images.tar").string();
    kiv::testing::WriteFile(path, packed);
    std::string why;
    auto file = ArchiveFile::Open(path, &why);
    ASSERT_NE(nullptr, file) << why;
    auto checked = VerifyArchive(*file, Sha256(packed));
    ASSERT_TRUE(checked) << kiv::testing::CapturedText();
    if (cutAfterTheCheck) {
      std::filesystem::resize_file(path, packed.size() / 2);
    } else {
      kiv::testing::WriteFile(dir / "swapped.tar", "another archive");
      std::filesystem::rename(dir / "swapped.tar", path);
    }

    FakeBackend engine;
    for (const auto &image : a.manifest.images) {
      engine.loadIds[image.reference] = image.digest;
    }
    const bool loaded = LoadArchive(engine, *file, *checked);
    EXPECT_TRUE(engine.Called("LoadImages " + std::to_string(a.Bytes().size())));
    if (cutAfterTheCheck) {
      EXPECT_FALSE(loaded);
      EXPECT_NE(std::string::npos, kiv::testing::CapturedText().find("reading it failed: "))
          << kiv::testing::CapturedText();
    } else {
      EXPECT_TRUE(loaded) << kiv::testing::CapturedText();
      EXPECT_EQ(a.Bytes(), engine.loaded);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Compressions, CompressedLoads,
                         ::testing::Values(Compression::kNone, Compression::kGzip,
                                           Compression::kZstd),
                         [](const auto &test) { return std::string(CompressionName(test.param)); });

TEST(SplitByArchive, KeepsTheStationsOrder) {
  std::vector<std::string> held, missing;
  SplitByArchive({"127.0.0.2/kiv/tls:1", "127.0.0.2/kiv/api:2", "redis:8"},
                 {"docker.io/library/redis:8", "127.0.0.2/kiv/api:2"}, &held, &missing);
  EXPECT_EQ((std::vector<std::string>{"127.0.0.2/kiv/api:2", "redis:8"}), held);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.2/kiv/tls:1"}, missing);
}

TEST(HumanSize, UsesTheLargestFittingUnit) {
  EXPECT_EQ("0 B", HumanSize(0));
  EXPECT_EQ("1023 B", HumanSize(1023));
  EXPECT_EQ("1.0 KB", HumanSize(1024));
  EXPECT_EQ("1.5 MB", HumanSize(3 * 512 * 1024));
  EXPECT_EQ("2.0 GB", HumanSize(2ull << 30));
}

} // namespace
} // namespace kiv::images
