#include "app/images/tar_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/images/archive_fixture.h"
#include "support/temp_dir.h"

namespace kiv::images {
namespace {

using namespace testing;
using kiv::testing::TempDir;
using kiv::testing::WriteFile;

// One pax record: its length counts the digits of the length itself.
std::string Pax(const std::string &key, const std::string &value) {
  std::string record = " " + key + "=" + value + "\n";
  size_t digits = 1;
  while (std::to_string(record.size() + digits).size() != digits) {
    ++digits;
  }
  return std::to_string(record.size() + digits) + record;
}

// Archives another reader could take differently from ours; each is refused with the member
// that makes it so.
struct Refused {
  std::string name;
  std::string bytes;
  std::string why; // a part of the reason
};

class RefusedArchives : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedArchives, NameTheMember) {
  TempDir dir;
  WriteFile(dir / "a.tar", GetParam().bytes);
  std::string why;
  EXPECT_FALSE(IndexFile((dir / "a.tar").string(), &why));
  EXPECT_NE(std::string::npos, why.find(GetParam().why)) << why;
}

// A member an unknown type hides: our reader would not skip its content, the engine's would.
const std::string kHidden = RawTar({{"manifest.json", "EVIL"}}, "");

INSTANTIATE_TEST_SUITE_P(
    Tar, RefusedArchives,
    ::testing::Values(
        Refused{"UnknownType", RawTar({{"cover", kHidden, 'Z'}}),
                "the member cover is a member of the unknown type 'Z'"},
        Refused{"GnuSparse", RawTar({{"layer.tar", "x", 'S'}}),
                "the member layer.tar is a GNU sparse"},
        Refused{"PaxSparse",
                RawTar({{"PaxHeaders/l", Pax("GNU.sparse.major", "1"), 'x'}, {"layer.tar", "x"}}),
                "holds a sparse member"},
        Refused{"Fifo", RawTar({{"pipe", "", '6'}}), "the member pipe is a FIFO"},
        Refused{"GlobalPax", RawTar({{"g", Pax("path", "x"), 'g'}}), "a global pax header"},
        Refused{"AbsoluteName", RawTar({{"/manifest.json", "[]"}}),
                "the member /manifest.json has an absolute name"},
        Refused{"DotDotPart", RawTar({{"x/../manifest.json", "[]"}}),
                "the member x/../manifest.json has an absolute name or a \"..\" part"},
        Refused{"DotDotInPaxPath",
                RawTar({{"PaxHeaders/m", Pax("path", "a/../../m"), 'x'}, {"m", "[]"}}),
                "the member a/../../m has"},
        Refused{"DuplicateName", RawTar({{"manifest.json", "[]"}, {"manifest.json", "[1]"}}),
                "the member manifest.json comes twice"},
        Refused{"DuplicateAfterNormalising",
                RawTar({{"./blobs//sha256/ab", "1"}, {"blobs/sha256/./ab", "2"}}),
                "the member blobs/sha256/ab comes twice"},
        Refused{"LinkLeavesTheArchive", RawTar({{"a/layer.tar", "", '2', "../../etc/shadow"}}),
                "the member a/layer.tar links outside the archive"},
        Refused{"AbsoluteLink", RawTar({{"layer.tar", "", '2', "/etc/shadow"}}),
                "the member layer.tar links outside the archive"},
        Refused{"HardLinkToNothing", RawTar({{"layer.tar", "", '1', "absent"}}),
                "the member layer.tar is a hard link to no earlier member"},
        Refused{"DirectoryWithContent", RawTar({{"d", kHidden, '5'}}),
                "the member d has content although it is no regular file"},
        Refused{"RegularNamedLikeADirectory", RawTar({{"d/", kHidden, '\0'}}),
                "the member d/ is a regular file named like a directory"},
        Refused{"LongName",
                RawTar({{"PaxHeaders/n", Pax("path", std::string(kMaxTarName + 1, 'n')), 'x'},
                        {"n", ""}}),
                "has a name longer than 1024 bytes"},
        Refused{"MalformedPax", RawTar({{"PaxHeaders/m", "99 path=m\n", 'x'}, {"m", ""}}),
                "holds a malformed pax record"},
        Refused{"HalfEndMarker",
                RawTar({{"a", "1"}}, std::string(512, '\0')) + RawTar({{"b", "2"}}),
                "end-of-archive marker at byte 1024 is incomplete"},
        Refused{"ExtensionNamingNothing", RawTar({{"././@LongLink", "m", 'L'}}),
                "an extension header that names no member"}),
    [](const auto &test) { return test.param.name; });

TEST(TarReader, NamesAreNormalisedAndOnlyThePosixMagicHasAPrefix) {
  TempDir dir;
  RawMember gnu{"manifest.json", "[]", '0', ""};
  gnu.gnu = true;
  gnu.prefix = "1"; // a GNU header keeps times there, never a name
  RawMember posix{"layer.tar", "l", '0', ""};
  posix.prefix = "deep/dir";
  WriteFile(dir / "a.tar", RawTar({gnu, posix, {"./x//y/./z", "z"}, {"x/", "", '5'}}));
  std::string why;
  auto index = IndexFile((dir / "a.tar").string(), &why);
  ASSERT_TRUE(index) << why;
  std::vector<std::string> names;
  for (const auto &m : index->members) {
    names.push_back(m.name);
  }
  EXPECT_EQ((std::vector<std::string>{"manifest.json", "deep/dir/layer.tar", "x/y/z", "x"}), names);
  ASSERT_NE(nullptr, index->Find("./x/y//z"));
  EXPECT_EQ(Sha256("z"), index->Find("./x/y//z")->sha256);
}

TEST(TarReader, LinksResolveWithinTheArchive) {
  TempDir dir;
  WriteFile(dir / "a.tar", RawTar({{"blobs/sha256/ab", "layer"},
                                   {"id/layer.tar", "", '2', "../blobs/sha256/ab"},
                                   {"hard", "", '1', "./blobs/sha256/ab"}}));
  std::string why;
  auto index = IndexFile((dir / "a.tar").string(), &why);
  ASSERT_TRUE(index) << why;
  for (const std::string path : {"id/layer.tar", "hard"}) {
    const TarMember *m = index->Find(path);
    ASSERT_NE(nullptr, m) << path;
    EXPECT_EQ("blobs/sha256/ab", m->name) << path;
  }
}

// The index stays bounded however many members an archive has: one more than the limit is
// refused rather than indexed.
TEST(TarReader, MembersBeyondTheLimitAreRefused) {
  TempDir dir;
  std::vector<RawMember> members;
  for (size_t i = 0; i <= kMaxTarMembers; ++i) {
    members.push_back({"d" + std::to_string(i), "", '5'});
  }
  WriteFile(dir / "many.tar", RawTar(members));
  std::string why;
  EXPECT_FALSE(IndexFile((dir / "many.tar").string(), &why));
  EXPECT_EQ("it has more than 65536 members", why);
  members.pop_back();
  WriteFile(dir / "many.tar", RawTar(members));
  auto index = IndexFile((dir / "many.tar").string(), &why);
  ASSERT_TRUE(index) << why;
  EXPECT_EQ(kMaxTarMembers, index->members.size());
}

TEST(TarReader, NormalTarName) {
  EXPECT_EQ("a/b", NormalTarName("./a//b/.").value_or("-"));
  for (const std::string bad : {"", "/a", ".", "./", "a/../b", ".."}) {
    EXPECT_FALSE(NormalTarName(bad)) << bad;
  }
}

} // namespace
} // namespace kiv::images
