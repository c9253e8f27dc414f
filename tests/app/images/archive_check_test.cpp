#include "app/images/archive_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/images/archive_fixture.h"
#include "support/temp_dir.h"

namespace kiv::images {
namespace {

using namespace testing;
using kiv::testing::TempDir;
using kiv::testing::WriteFile;

std::string Joined(const std::vector<std::string> &faults) {
  std::string out;
  for (const auto &f : faults) {
    out += f + "\n";
  }
  return out;
}

class ArchiveLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(ArchiveLayouts, SoundArchiveGivesItsManifest) {
  TempDir dir;
  FixtureArchive a = MakeArchive(TwoImages(), GetParam());
  WriteFile(dir / "images.tar", a.Bytes());
  ArchiveCheck check = CheckFile((dir / "images.tar").string());
  ASSERT_TRUE(check.Ok()) << Joined(check.faults);
  EXPECT_EQ("26.8.0", check.manifest->installerVersion);
  ASSERT_EQ(2u, check.manifest->images.size());
  EXPECT_EQ("127.0.0.2/kiv/redis:8", check.manifest->images[0].reference);
  EXPECT_EQ(a.manifest.images[1].digest, check.manifest->images[1].digest);
}

// A layer's bytes changed without changing its size is found by its digest in every layout.
TEST_P(ArchiveLayouts, ChangedLayerIsRefusedWithTheImageName) {
  TempDir dir;
  FixtureArchive a = MakeArchive(TwoImages(), GetParam());
  for (auto &m : a.members) {
    if (m.content == "api layer") {
      m.content = "API layer";
    }
  }
  WriteFile(dir / "images.tar", a.Bytes());
  ArchiveCheck check = CheckFile((dir / "images.tar").string());
  ASSERT_EQ(1u, check.faults.size()) << Joined(check.faults);
  EXPECT_NE(std::string::npos,
            check.faults[0].find("image 127.0.0.2/kiv/api:26.8.1 is damaged in the archive"))
      << check.faults[0];
  EXPECT_NE(std::string::npos, check.faults[0].find("does not match its digest"));
}

INSTANTIATE_TEST_SUITE_P(Engines, ArchiveLayouts,
                         ::testing::Values(Layout::Legacy, Layout::Oci, Layout::Linked));

// Faults of an archive that is a whole tar file but not what its manifest promises.
struct ContentFault {
  std::string name;
  std::function<void(FixtureArchive &)> change;
  std::string fault; // a part of the first fault expected
  size_t count = 1;  // how many faults
};

// Changes the engine's own manifest of a fixture archive.
void EditEngineManifest(FixtureArchive &a, const std::function<void(nlohmann::json &)> &edit) {
  RawMember *m = a.Member("manifest.json");
  nlohmann::json doc = nlohmann::json::parse(m->content);
  edit(doc);
  m->content = doc.dump();
}

class ContentFaults : public ::testing::TestWithParam<ContentFault> {};

TEST_P(ContentFaults, AreRefused) {
  TempDir dir;
  FixtureArchive a = MakeArchive(TwoImages(), Layout::Legacy, false);
  GetParam().change(a);
  a.members.push_back({kManifestMember, ManifestJson(a.manifest), '0', ""});
  WriteFile(dir / "images.tar", a.Bytes());
  ArchiveCheck check = CheckFile((dir / "images.tar").string());
  EXPECT_FALSE(check.Ok());
  ASSERT_EQ(GetParam().count, check.faults.size()) << Joined(check.faults);
  EXPECT_NE(std::string::npos, check.faults[0].find(GetParam().fault)) << check.faults[0];
}

INSTANTIATE_TEST_SUITE_P(
    Archive, ContentFaults,
    ::testing::Values(
        ContentFault{"ListedImageAbsent",
                     [](FixtureArchive &a) {
                       a.manifest.images.push_back(
                           {"127.0.0.2/kiv/tls-agent:25.10.4", "sha256:" + std::string(64, 'a')});
                     },
                     "image 127.0.0.2/kiv/tls-agent:25.10.4 is not in the archive"},
        ContentFault{"LayerMissing",
                     [](FixtureArchive &a) {
                       std::erase_if(a.members,
                                     [](const RawMember &m) { return m.content == "redis layer"; });
                     },
                     "image 127.0.0.2/kiv/redis:8 is damaged in the archive: its layer "},
        ContentFault{
            "ConfigurationOfAnotherImage",
            [](FixtureArchive &a) { a.manifest.images[0].digest = a.manifest.images[1].digest; },
            "image 127.0.0.2/kiv/redis:8 is damaged in the archive: its configuration "
            "does not match"},
        // Whatever the engine's manifest tags is loaded, listed or not.
        ContentFault{"ExtraTag",
                     [](FixtureArchive &a) {
                       EditEngineManifest(a, [](nlohmann::json &m) {
                         m[0]["RepoTags"].push_back("127.0.0.2/kiv/evil:1");
                       });
                     },
                     "the archive tags 127.0.0.2/kiv/evil:1, which its manifest does not list"},
        ContentFault{"EmptyImageList", [](FixtureArchive &a) { a.manifest.images.clear(); },
                     "the archive tags 127.0.0.2/kiv/redis:8, which its manifest does not list", 2},
        ContentFault{"DuplicateTag",
                     [](FixtureArchive &a) {
                       EditEngineManifest(a, [](nlohmann::json &m) {
                         nlohmann::json twin = m[1];
                         twin["RepoTags"] = {"127.0.0.2/kiv/redis:8"};
                         m.push_back(twin);
                       });
                     },
                     "the archive tags 127.0.0.2/kiv/redis:8 twice"},
        ContentFault{"UntaggedImage",
                     [](FixtureArchive &a) {
                       EditEngineManifest(a, [](nlohmann::json &m) {
                         nlohmann::json foreign = m[1];
                         foreign.erase("RepoTags");
                         m.push_back(foreign);
                       });
                     },
                     "the archive holds an untagged image"},
        ContentFault{
            "IndexNamesAnotherImage",
            [](FixtureArchive &a) {
              nlohmann::json index{
                  {"schemaVersion", 2},
                  {"manifests",
                   {{{"annotations", {{"io.containerd.image.name", "docker.io/evil/tool:1"}}}}}}};
              a.members.push_back({"index.json", index.dump()});
            },
            "the archive's index.json names docker.io/evil/tool:1, which its "
            "manifest does not list"},
        // Members no image needs and no engine writes for itself.
        ContentFault{"ForeignMember",
                     [](FixtureArchive &a) {
                       a.members.push_back({"evil.sh", "#!/bin/sh"});
                     },
                     "the archive holds evil.sh, which no image of its manifest needs"},
        ContentFault{"ForeignDirectory",
                     [](FixtureArchive &a) {
                       a.members.push_back({"etc", "", '5'});
                     },
                     "the archive holds etc, which no image"},
        ContentFault{"ForeignFileInALayerDirectory",
                     [](FixtureArchive &a) {
                       a.members.push_back({std::string(64, 'b') + "/evil", "x"});
                     },
                     "the archive holds " + std::string(64, 'b') + "/evil, which no image"},
        ContentFault{"ConfigurationOfNoImage",
                     [](FixtureArchive &a) {
                       a.members.push_back({std::string(64, 'c') + ".json", "{}"});
                     },
                     "the archive holds " + std::string(64, 'c') + ".json, which no image"},
        ContentFault{"BlobNotNamedByADigest",
                     [](FixtureArchive &a) {
                       a.members.push_back({"blobs/sha256/evil", "x"});
                     },
                     "the archive holds blobs/sha256/evil, which no image"},
        ContentFault{"NoEngineManifest",
                     [](FixtureArchive &a) {
                       std::erase_if(a.members,
                                     [](const RawMember &m) { return m.name == "manifest.json"; });
                     },
                     "no readable manifest.json"}),
    [](const auto &test) { return test.param.name; });

// What Docker 20.10, Docker 25 and Podman write beside the images' configurations and layers
// is no foreign member: legacy layer directories, OCI blobs the engine's manifest does not name,
// the layouts' own files.
TEST(ArchiveCheck, EnginesBookkeepingIsNoForeignMember) {
  TempDir dir;
  FixtureArchive a = MakeArchive(TwoImages(), Layout::Legacy);
  const std::string layer = std::string(64, 'd');
  for (RawMember m : std::vector<RawMember>{{layer, "", '5'},
                                            {layer + "/VERSION", "1.0"},
                                            {layer + "/json", "{}"},
                                            {layer + "/layer.tar", "layer"},
                                            {"blobs", "", '5'},
                                            {"blobs/sha256", "", '5'},
                                            {"blobs/sha256/" + std::string(64, 'e'), "{}"},
                                            {"oci-layout", "{\"imageLayoutVersion\":\"1.0.0\"}"},
                                            {"repositories", "{}"}}) {
    a.members.push_back(m);
  }
  WriteFile(dir / "images.tar", a.Bytes());
  ArchiveCheck check = CheckFile((dir / "images.tar").string());
  EXPECT_TRUE(check.Ok()) << Joined(check.faults);
}

TEST(ArchiveCheck, ArchiveWithoutTheInstallersManifestIsRefused) {
  TempDir dir;
  WriteFile(dir / "images.tar", MakeArchive(TwoImages(), Layout::Legacy, false).Bytes());
  ArchiveCheck check = CheckFile((dir / "images.tar").string());
  EXPECT_FALSE(check.manifest.has_value());
  ASSERT_EQ(1u, check.faults.size());
  EXPECT_NE(std::string::npos, check.faults[0].find("has no kiv-images.json"));
}

// Wherever a copy stops before the last member is whole, the archive is refused as unreadable,
// before any of its images is looked at.
TEST(ArchiveCheck, EveryCutShortCopyIsRefused) {
  TempDir dir;
  std::string whole = MakeArchive(TwoImages(), Layout::Legacy).Bytes();
  const size_t lastMemberEnd = whole.size() - 1024;
  for (size_t cut = 0; cut < lastMemberEnd; cut += 37) {
    WriteFile(dir / "images.tar", whole.substr(0, cut));
    ArchiveCheck check = CheckFile((dir / "images.tar").string());
    ASSERT_FALSE(check.Ok()) << "cut at " << cut;
    EXPECT_NE(std::string::npos, check.faults[0].find("cannot be read")) << check.faults[0];
  }
}

TEST(ArchiveCheck, DamagedHeaderIsRefused) {
  TempDir dir;
  std::string bytes = MakeArchive(TwoImages(), Layout::Legacy).Bytes();
  bytes[512 * 2 + 10] ^= 0x20; // inside the name field of the second member's header
  WriteFile(dir / "images.tar", bytes);
  ArchiveCheck check = CheckFile((dir / "images.tar").string());
  ASSERT_FALSE(check.Ok());
  EXPECT_NE(std::string::npos, check.faults[0].find("is damaged")) << check.faults[0];
}

TEST(ArchiveCheck, MissingFileIsRefused) {
  TempDir dir;
  ArchiveCheck check = CheckFile((dir / "absent.tar").string());
  ASSERT_FALSE(check.Ok());
  EXPECT_NE(std::string::npos, check.faults[0].find("No such file")) << check.faults[0];
}

// The manifest goes in where the engine's end marker was, whatever padding followed it, and the
// result reads as one archive.
TEST(ArchiveCheck, AppendedManifestCompletesTheEngineArchive) {
  TempDir dir;
  FixtureArchive a = MakeArchive(TwoImages(), Layout::Oci, false);
  // GNU tar and some engines pad the archive to a record of 10240 bytes.
  std::string engineBytes = a.Bytes(std::string(10240 - a.Bytes("").size() % 10240, '\0'));
  const std::string path = (dir / "images.tar").string();
  WriteFile(path, engineBytes);
  std::string why;
  auto file = ArchiveFile::Open(path, &why);
  ASSERT_TRUE(file) << why;
  auto index = ReadTarIndex(*file, &why);
  ASSERT_TRUE(index) << why;
  EXPECT_TRUE(CheckImages(*index, a.manifest).empty());
  ASSERT_TRUE(AppendMember(path, index->endOffset, kManifestMember, ManifestJson(a.manifest), &why))
      << why;

  auto after = IndexFile(path, &why);
  ASSERT_TRUE(after) << why;
  EXPECT_EQ(index->members.size() + 1, after->members.size());
  EXPECT_EQ(kManifestMember, after->members.back().name);
  EXPECT_EQ(after->endOffset + 1024, std::filesystem::file_size(path));
  EXPECT_TRUE(CheckFile(path).Ok());
}

TEST(ArchiveCheck, LinkLoopNamesNothing) {
  TempDir dir;
  WriteFile(dir / "loop.tar", RawTar({{"a", "", '2', "b"}, {"b", "", '2', "a"}}));
  std::string why;
  auto index = IndexFile((dir / "loop.tar").string(), &why);
  ASSERT_TRUE(index) << why;
  EXPECT_EQ(nullptr, index->Find("a"));
}

// Long names come in a pax header before their member, as Go's writer stores them.
TEST(ArchiveCheck, PaxPathNamesTheNextMember) {
  TempDir dir;
  const std::string longName = std::string(120, 'x') + "/layer.tar";
  std::string record = "path=" + longName + "\n";
  std::string len = std::to_string(record.size() + 4);
  record = len + " " + record;
  WriteFile(dir / "pax.tar",
            RawTar({{"PaxHeaders/x", record, 'x', ""}, {"short-name", "layer bytes", '0', ""}}));
  std::string why;
  auto index = IndexFile((dir / "pax.tar").string(), &why);
  ASSERT_TRUE(index) << why;
  ASSERT_EQ(1u, index->members.size());
  const TarMember *m = index->Find(longName);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(Sha256("layer bytes"), m->sha256);
}

struct ManifestText {
  std::string text;
  std::string why;
};

class BadManifests : public ::testing::TestWithParam<ManifestText> {};

TEST_P(BadManifests, AreNotRead) {
  std::string why;
  EXPECT_FALSE(ParseManifest(GetParam().text, &why));
  EXPECT_EQ(GetParam().why, why);
}

INSTANTIATE_TEST_SUITE_P(
    Manifest, BadManifests,
    ::testing::Values(
        ManifestText{"not json", "it is not a JSON object"},
        ManifestText{"[]", "it is not a JSON object"},
        ManifestText{R"({"installerVersion":"1"})", "it has no list of images"},
        ManifestText{R"({"images":[{"reference":"r:1","digest":"md5:00"}]})",
                     "an image entry lacks its reference or its sha256 digest"},
        ManifestText{R"({"images":[{"reference":"r:1","digest":"sha256:)" + std::string(64, '0') +
                         R"("},{"reference":"r:1","digest":"sha256:)" + std::string(64, '1') +
                         R"("}]})",
                     "it lists r:1 twice"},
        ManifestText{R"({"images":[{"digest":"sha256:)" + std::string(64, '0') + R"("}]})",
                     "an image entry lacks its reference or its sha256 digest"}));

TEST(ArchiveManifest, ReadsBackWhatItWrites) {
  ArchiveManifest m{"26.8.0", {{"127.0.0.2/kiv/redis:8", "sha256:" + std::string(64, 'b')}}};
  std::string why;
  auto back = ParseManifest(ManifestJson(m), &why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ("26.8.0", back->installerVersion);
  ASSERT_EQ(1u, back->images.size());
  EXPECT_EQ(m.images[0].reference, back->images[0].reference);
  EXPECT_EQ(m.images[0].digest, back->images[0].digest);
}

TEST(ComparableReference, DockerHubPrefixesAreDropped) {
  EXPECT_EQ("redis:8", ComparableReference("docker.io/library/redis:8"));
  EXPECT_EQ("redis:8", ComparableReference("library/redis:8"));
  EXPECT_EQ("kiv/api:1", ComparableReference("docker.io/kiv/api:1"));
  EXPECT_EQ("127.0.0.2/library/x:1", ComparableReference("127.0.0.2/library/x:1"));
}

} // namespace
} // namespace kiv::images
