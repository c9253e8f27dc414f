/*
 * Checks how facts about the host are found and cached, and how the files and directories of an
 * installation are created, copied, removed and read. The fixtures build on each other: HostTest
 * empties the captured log, FilesTest sets the installation path below a temporary directory, and
 * KerberosTest adds a source directory and turns Kerberos on. Results are judged by return values,
 * by the file system and by log lines, so a test that expects a message to be absent depends on
 * the log having been cleared first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/config/files.h"
#include "app/config/host_facts.h"
#include "app/host/directories.h"
#include "support/capture_logger.h"
#include "support/fake_process_runner.h"
#include "support/temp_dir.h"

namespace kiv::config {
namespace {

using kiv::testing::Logged;
using kiv::testing::ReadFile;
using kiv::testing::TempDir;
using kiv::testing::WriteFile;

class HostTest : public ::testing::Test {
protected:
  // The captured log is reached through log::Get() and outlives a single test, so a line from an
  // earlier test could otherwise satisfy a check here.
  void SetUp() override { log::Get().ClearCaptured(); }
};

TEST_F(HostTest, ArchitectureFromUname) {
  struct Case {
    std::string output;
    std::string want;
  };
  // With a word before the first space, that word is the answer in lower case: "Linux
  // 6.1.0-18-amd64" gives linux. With no space, or a space right at the start, the whole output
  // comes back in lower case, line break included.
  const Case cases[] = {
      {"Linux 6.1.0-18-amd64\n", "linux"},
      {"Darwin 23.0\n", "darwin"},
      {" odd\n", " odd\n"},
      {"FreeBSD\n", "freebsd\n"},
  };
  for (const auto &c : cases) {
    kiv::testing::FakeProcessRunner runner;
    runner.Answer("uname -sr", 0, c.output);
    // A new configuration for each row, because it holds the cached answer; a shared one would
    // return linux for the rows that follow.
    Configuration cfg;
    EXPECT_EQ(GetArchitecture(cfg), c.want) << c.output;
    EXPECT_EQ(GetArchitecture(cfg), c.want);
    EXPECT_EQ(runner.calls.size(), 1u) << "the answer is cached";
  }
}

TEST_F(HostTest, ArchitectureFailureIsNotCached) {
  kiv::testing::FakeProcessRunner runner;
  Configuration cfg;
  EXPECT_EQ(GetArchitecture(cfg), "");
  EXPECT_TRUE(Logged(
      "ERROR",
      "cannot read the OS kernel info: exec: \"uname\": executable file not found in $PATH"));
  // The same configuration is asked again once the command has an answer. Had the empty result
  // been kept, this second call could not succeed.
  runner.Answer("uname -sr", 0, "Linux 6.1");
  EXPECT_EQ(GetArchitecture(cfg), "linux");
}

TEST_F(HostTest, OsVersion) {
  struct Case {
    std::string content;
    std::string want;
  };
  // The result is NAME and VERSION_ID joined by a space; PRETTY_NAME plays no part, as the first
  // row shows. A repeated key takes its last value, so 9.3 gives way to 9.4. Lines without "=" are
  // skipped, and a value ends at a second "=", which turns a=b into a.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
       "GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12"},
      {"NAME=Alpine\n", "Alpine"},
      {"VERSION_ID=9.3\nNAME=\"Rocky Linux\"\nVERSION_ID=9.4\n", "Rocky Linux 9.4"},
      {"garbage\n\nNAME\n", ""},
      {"NAME=a=b\n", "a"},
  };
  TempDir dir;
  for (const auto &c : cases) {
    WriteFile(dir / "os-release", c.content);
    Configuration cfg;
    EXPECT_EQ(GetOsVersion(cfg, (dir / "os-release").string()), c.want) << c.content;
  }
  Configuration cfg;
  // An unreadable file gives N/A, whereas a readable one without usable lines gives an empty text,
  // as in the table above.
  EXPECT_EQ(GetOsVersion(cfg, (dir / "missing").string()), "N/A");
  EXPECT_TRUE(Logged("WARN", "cannot read OS version"));
}

TEST_F(HostTest, CachedFacts) {
  Configuration cfg;
  EXPECT_GT(GetNumCpu(cfg), 0);
  // A value that is already set is returned as it is, which shows that the field itself is the
  // cache. The same is done with the host name below.
  cfg.osNumCpu = 17;
  EXPECT_EQ(GetNumCpu(cfg), 17);
  EXPECT_FALSE(GetOsHostName(cfg).empty());
  cfg.osHostName = "cached";
  EXPECT_EQ(GetOsHostName(cfg), "cached");
  Configuration root;
  // Compared with the real user id, so the test holds for root and for other users. The call also
  // fills in the user name, which the next line checks.
  EXPECT_EQ(IsRoot(root), ::getuid() == 0);
  EXPECT_FALSE(root.runningAsUserName.empty());
  Configuration named;
  named.runningAsUserName = "root";
  EXPECT_TRUE(IsRoot(named)); // the name decides, not the numeric id
  named.runningAsUserName = "toor";
  EXPECT_FALSE(IsRoot(named));
}

using kiv::testing::ModeOf;

class FilesTest : public HostTest {
protected:
  void SetUp() override {
    HostTest::SetUp();
    // Only the path is set and nothing is created, so a test can see whether missing parents such
    // as opt are made as well.
    cfg.application.installationPath = (dir / "opt" / "kiv").string();
  }
  // File("") names the installation directory itself.
  std::filesystem::path File(const std::string &name) const { return dir / "opt" / "kiv" / name; }
  TempDir dir;
  Configuration cfg;
};

TEST_F(FilesTest, DirectoriesGetExactModesWhateverTheMask) {
  // A mask of 077 would cut a requested 0755 down to 0700, so the modes below come out right only
  // if they are set regardless of the mask. The mask belongs to the whole process and is put back
  // before the checks; the calls in between use EXPECT, which does not leave the test early.
  mode_t old = ::umask(077);
  EXPECT_TRUE(PrepareInstallationDirectory(cfg));
  EXPECT_TRUE(PrepareLogsDirectory(cfg));
  EXPECT_TRUE(PrepareBrowsersDirectory(cfg));
  ::umask(old);
  // The parent made along the way gets 0751 like the installation directory: others may pass
  // through it but not list it.
  EXPECT_EQ(ModeOf(dir / "opt"), 0751u);
  EXPECT_EQ(ModeOf(File("")), 0751u);
  EXPECT_EQ(ModeOf(File("var")), 0755u);
  EXPECT_EQ(ModeOf(File("var/log")), 0755u);
  EXPECT_EQ(ModeOf(File("seleniumProxy")), 0755u);
  EXPECT_TRUE(Logged("INFO", "creating folder " + File("var/log").string()));
}

TEST_F(FilesTest, ExistingPathIsLeftAlone) {
  WriteFile(File("var/log"), "a file, not a directory");
  // An existing path counts as done whatever its type, so a plain file is kept, success is
  // returned and no folder creation is logged.
  EXPECT_TRUE(PrepareLogsDirectory(cfg));
  EXPECT_EQ(ReadFile(File("var/log")), "a file, not a directory");
  EXPECT_FALSE(Logged("INFO", "creating folder " + File("var/log").string()));
}

TEST_F(FilesTest, DanglingLinkInTheWayFails) {
  std::filesystem::create_directories(File("var"));
  // An existence check that follows links reports this path as missing, but mkdir fails because
  // the name is taken. The failure must reach the caller and the log.
  std::filesystem::create_symlink(dir / "nowhere" / "log", File("var/log"));
  EXPECT_FALSE(PrepareLogsDirectory(cfg));
  EXPECT_NE(kiv::testing::CapturedText().find("ERROR\tfolder " + File("var/log").string() +
                                              " not created: mkdir "),
            std::string::npos)
      << kiv::testing::CapturedText();
}

TEST_F(FilesTest, RelativePathsStayBelowTheInstallation) {
  // Joining with the filesystem operator / would drop the installation path when the right side is
  // absolute. Here the leading slash has to be ignored, giving opt/kiv/var/log in the temporary
  // directory.
  cfg.application.logsPath = "/var/log";
  EXPECT_TRUE(PrepareLogsDirectory(cfg));
  EXPECT_TRUE(std::filesystem::is_directory(File("var/log")));
}

TEST_F(FilesTest, OwnedDirectories) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "changing owners needs root";
  }
  EXPECT_TRUE(PrepareAssetDirectory(cfg));
  EXPECT_TRUE(PrepareIdentityDirectory(cfg));
  for (const char *d : {"var/www/assets", "identity"}) {
    struct stat st {};
    ASSERT_EQ(::stat(File(d).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1010u) << d;
    EXPECT_EQ(st.st_gid, 1010u) << d;
    // The mask 07777 removes the file type bits but keeps setuid, setgid and sticky, so a stray
    // special bit would fail the check too.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  EXPECT_EQ(ModeOf(File("var/www")), 0755u);
  struct stat parent {};
  ::stat(File("var/www").c_str(), &parent);
  EXPECT_EQ(parent.st_uid, 0u) << "only the directory itself changes owner";
  EXPECT_TRUE(Logged("INFO", "changing owner of the directory " + File("identity").string() +
                                 " from 0:0 to 1010:1010"));
  // The first change has logged its own "changing owner" line. Clearing it lets the search below
  // show that a second call, with the owner already right, changes nothing.
  log::Get().ClearCaptured();
  EXPECT_TRUE(changeDirectoryOwner(cfg, "identity"));
  EXPECT_EQ(kiv::testing::CapturedText().find("changing owner"), std::string::npos);
}

TEST_F(FilesTest, OwnerOfAMissingDirectory) {
  EXPECT_FALSE(changeDirectoryOwner(cfg, "nowhere"));
  EXPECT_NE(kiv::testing::CapturedText().find("ERROR\tcannot get the owner of the directory "),
            std::string::npos);
}

TEST_F(FilesTest, CopyFile) {
  WriteFile(dir / "src.txt", "content");
  // copyFile does not create missing directories, as the no/such/dir case below shows, so the
  // target directory has to exist first.
  std::filesystem::create_directories(File(""));
  ASSERT_TRUE(copyFile(cfg, (dir / "src.txt").string(), "copy.txt"));
  EXPECT_EQ(ReadFile(File("copy.txt")), "content");
  EXPECT_EQ(ModeOf(File("copy.txt")), 0644u);

  EXPECT_FALSE(copyFile(cfg, (dir / "missing").string(), "x"));
  EXPECT_NE(
      kiv::testing::CapturedText().find("ERROR\tcannot read file " + (dir / "missing").string()),
      std::string::npos);
  EXPECT_FALSE(copyFile(cfg, (dir / "src.txt").string(), "no/such/dir/x"));
  EXPECT_NE(kiv::testing::CapturedText().find("ERROR\tcannot write config file " +
                                              File("no/such/dir/x").string()),
            std::string::npos);
}

class KerberosTest : public FilesTest {
protected:
  void SetUp() override {
    // The base version must be called by hand, as the override replaces it; without it the log
    // would not be cleared nor the installation path set.
    FilesTest::SetUp();
    etc = dir / "etc";
    cfg.network.kerberos = true;
    std::filesystem::create_directories(File(""));
  }
  std::filesystem::path etc;
};

TEST_F(KerberosTest, NotAskedOrPublicDoesNothing) {
  // Covers Kerberos switched off, and switched on for a public station. The source directory is
  // not created here, so an attempt to copy would fail as in MissingMainFile instead of returning
  // true.
  for (auto [kerberos, isPublic] : {std::pair{false, false}, std::pair{true, true}}) {
    cfg.network.kerberos = kerberos;
    cfg.type.isPublic = isPublic;
    EXPECT_TRUE(CopyKerberosConfig(cfg, etc.string()));
    EXPECT_FALSE(std::filesystem::exists(File("kerberos")));
  }
}

TEST_F(KerberosTest, MissingMainFile) {
  EXPECT_FALSE(CopyKerberosConfig(cfg, etc.string()));
  EXPECT_TRUE(Logged("ERROR", "no kerberos configuration found"));
}

TEST_F(KerberosTest, MainFileOnly) {
  // Only krb5.conf is required. Without krb5.conf.d the copy still succeeds and leaves an empty
  // directory in its place.
  WriteFile(etc / "krb5.conf", "[libdefaults]\n");
  EXPECT_TRUE(CopyKerberosConfig(cfg, etc.string()));
  EXPECT_EQ(ReadFile(File("kerberos/krb5.conf")), "[libdefaults]\n");
  EXPECT_TRUE(Logged("INFO", "directory " + (etc / "krb5.conf.d").string() +
                                 " doesn't exist, mounting an empty one"));
  // The containers mount it whether the host has one or not; Podman needs it to exist.
  EXPECT_TRUE(std::filesystem::is_directory(File("kerberos/krb5.conf.d")));
  EXPECT_TRUE(std::filesystem::is_empty(File("kerberos/krb5.conf.d")));
  EXPECT_EQ(ModeOf(File("kerberos/krb5.conf.d")), 0755u);
}

TEST_F(KerberosTest, DirectoryTreeWithLinks) {
  WriteFile(etc / "krb5.conf", "main");
  WriteFile(etc / "krb5.conf.d" / "a.conf", "a");
  WriteFile(etc / "krb5.conf.d" / "sub" / "b.conf", "b");
  WriteFile(etc / "shared" / "realm.conf", "realm");
  // A relative target is resolved from the link's directory; the test runs elsewhere.
  std::filesystem::create_symlink("../shared/realm.conf", etc / "krb5.conf.d" / "rel.conf");
  // Unlike the link before it, this one has an absolute target, which resolves the same from
  // everywhere.
  std::filesystem::create_symlink(etc / "krb5.conf.d" / "a.conf", etc / "krb5.conf.d" / "abs.conf");
  // If the test ran inside krb5.conf.d, the relative link would resolve even when taken from the
  // working directory, and the check on rel.conf would prove nothing.
  ASSERT_NE(std::filesystem::current_path(), etc / "krb5.conf.d");
  EXPECT_TRUE(CopyKerberosConfig(cfg, etc.string())) << kiv::testing::CapturedText();
  EXPECT_EQ(ReadFile(File("kerberos/krb5.conf")), "main");
  EXPECT_EQ(ReadFile(File("kerberos/krb5.conf.d/a.conf")), "a");
  EXPECT_EQ(ReadFile(File("kerberos/krb5.conf.d/sub/b.conf")), "b");
  EXPECT_EQ(ReadFile(File("kerberos/krb5.conf.d/rel.conf")), "realm");
  EXPECT_EQ(ReadFile(File("kerberos/krb5.conf.d/abs.conf")), "a");
  // The copy must be a regular file with the target's content, because a copied relative link
  // would look for its target beside the copy.
  EXPECT_FALSE(std::filesystem::is_symlink(File("kerberos/krb5.conf.d/rel.conf")));
  EXPECT_EQ(ModeOf(File("kerberos/krb5.conf.d/sub")), 0755u);
}

// A host file kept from other users stays so in the copy the containers mount; nothing is made
// wider than the 0644 the copies always had.
TEST_F(KerberosTest, CopiesNeverWiderThanTheirSource) {
  // The wanted mode is the source mode with only the bits of 0644 kept: 0666 and 0755 both give
  // 0644, while 0400 stays 0400.
  const std::pair<mode_t, mode_t> cases[] = {{0600, 0600}, {0640, 0640}, {0644, 0644},
                                             {0666, 0644}, {0755, 0644}, {0400, 0400}};
  for (auto [source, want] : cases) {
    // The trace prints the mode in decimal, so 0600 shows up as 384.
    SCOPED_TRACE(source);
    WriteFile(etc / "krb5.conf", "main");
    WriteFile(etc / "krb5.conf.d" / "a.conf", "a");
    ::chmod((etc / "krb5.conf").c_str(), source);
    ::chmod((etc / "krb5.conf.d" / "a.conf").c_str(), source);
    // The copies of the previous row are still there, so an existing file must get the new mode as
    // well: the last row has to narrow 0644 to 0400.
    ASSERT_TRUE(CopyKerberosConfig(cfg, etc.string())) << kiv::testing::CapturedText();
    EXPECT_EQ(ModeOf(File("kerberos/krb5.conf")), want);
    EXPECT_EQ(ModeOf(File("kerberos/krb5.conf.d/a.conf")), want);
  }
}

// Rendered, the copy goes below a directory held open: a link planted anywhere below it is
// never written through, whether it stands for a folder of the copy or for a copied file.
TEST_F(KerberosTest, RenderedCopyNeverWritesThroughALinkBelowTheDirectory) {
  WriteFile(etc / "krb5.conf", "main");
  WriteFile(etc / "krb5.conf.d" / "a.conf", "a");
  const auto render = dir / "render";
  const auto outside = dir / "outside";
  struct Case {
    const char *what;
    const char *plant; // below the render directory, a link to `outside`
    bool copied;
  };
  const Case cases[] = {
      {"nothing planted", nullptr, true},
      {"the Kerberos folder", "kerberos", false},
      {"the copied folder", "kerberos/krb5.conf.d", false},
      // The link itself is replaced; what it named stays as it was.
      {"a copied file", "kerberos/krb5.conf.d/a.conf", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(render);
    std::filesystem::remove_all(outside);
    // The real folders come first so that the planted link has a parent; the entry it replaces is
    // then removed, because a symlink cannot be created over an existing name.
    std::filesystem::create_directories(render / "kerberos/krb5.conf.d");
    std::filesystem::create_directories(outside);
    WriteFile(outside / "a.conf", "theirs");
    if (c.plant != nullptr) {
      std::filesystem::remove_all(render / c.plant);
      // A name ending in .conf is linked to the outside file and other names to the outside
      // directory. krb5.conf.d ends in .d and so counts as a directory.
      std::filesystem::create_symlink(
          std::string(c.plant).ends_with(".conf") ? outside / "a.conf" : outside, render / c.plant);
    }
    std::string why;
    // Opened after the link is in place, so the copy meets the link from its first step.
    host::OpenDirectory into = host::OpenDirectory::Open(render.string(), &why);
    ASSERT_TRUE(into.Valid()) << why;
    log::Get().ClearCaptured();
    EXPECT_EQ(CopyKerberosConfigInto(cfg, into, etc.string()), c.copied)
        << kiv::testing::CapturedText();
    EXPECT_EQ(ReadFile(outside / "a.conf"), "theirs");
    // One entry means that nothing was added beside a.conf; the line before has checked that its
    // content is unchanged.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);
    if (c.copied) {
      EXPECT_EQ(ReadFile(render / "kerberos/krb5.conf"), "main");
      EXPECT_EQ(ReadFile(render / "kerberos/krb5.conf.d/a.conf"), "a");
      EXPECT_FALSE(std::filesystem::is_symlink(render / "kerberos/krb5.conf.d/a.conf"));
    } else {
      EXPECT_NE(kiv::testing::CapturedText().find("is a link or no directory"), std::string::npos)
          << kiv::testing::CapturedText();
    }
  }
}

TEST_F(KerberosTest, BrokenLinkStopsTheWalkAndFails) {
  WriteFile(etc / "krb5.conf", "main");
  std::filesystem::create_directories(etc / "krb5.conf.d");
  std::filesystem::create_symlink("missing.conf", etc / "krb5.conf.d" / "a.conf");
  WriteFile(etc / "krb5.conf.d" / "b.conf", "b");
  EXPECT_FALSE(CopyKerberosConfig(cfg, etc.string()));
  // b.conf is readable, so its absence shows that the walk met the broken a.conf first and stopped
  // there. A plain directory listing promises no such order.
  EXPECT_FALSE(std::filesystem::exists(File("kerberos/krb5.conf.d/b.conf")));
}

TEST_F(KerberosTest, SourceDirectoryThatIsAFile) {
  WriteFile(etc / "krb5.conf", "main");
  // A missing krb5.conf.d is accepted, but a file of that name is an error and is not replaced by
  // an empty directory.
  WriteFile(etc / "krb5.conf.d", "not a directory");
  EXPECT_FALSE(CopyKerberosConfig(cfg, etc.string()));
  EXPECT_TRUE(
      Logged("ERROR", "cannot copy " + (etc / "krb5.conf.d").string() + " - not a directory"));
}

TEST_F(FilesTest, RemoveFilesAndDirectories) {
  WriteFile(File("a.txt"), "a");
  WriteFile(File("tree/x/y"), "y");
  std::filesystem::create_symlink("nowhere", File("dangling"));
  EXPECT_TRUE(remove(cfg, "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(File("a.txt")));
  // Removing what is already gone succeeds and leaves just a debug line, so a removal can be
  // repeated.
  EXPECT_TRUE(remove(cfg, "a.txt"));
  EXPECT_TRUE(Logged("DEBUG", "config file " + File("a.txt").string() + " doesn't exist"));
  EXPECT_TRUE(remove(cfg, "dangling"));
  // Asks for the link itself, since exists() follows links and would return false for a dangling
  // one whether it was removed or not.
  EXPECT_FALSE(std::filesystem::is_symlink(File("dangling")));
  EXPECT_FALSE(remove(cfg, "tree")); // not empty: files only
  EXPECT_TRUE(removeDirectoryRecursively(cfg, "tree"));
  EXPECT_FALSE(std::filesystem::exists(File("tree")));
  EXPECT_TRUE(removeDirectoryRecursively(cfg, "tree"));
  EXPECT_TRUE(Logged("DEBUG", "directory " + File("tree").string() + " doesn't exist"));

  // The station's user owns some of these directories: a link in them, or in their place, goes
  // as a link and what it names stays.
  WriteFile(dir / "outside" / "keep", "keep");
  WriteFile(File("identity/cert.pem"), "c");
  // One link lies inside a directory to be removed and the next stands in place of such a
  // directory. Both point to the same outside folder, so the final check on keep covers both.
  std::filesystem::create_directory_symlink(dir / "outside", File("identity/sub"));
  std::filesystem::create_directory_symlink(dir / "outside", File("assets"));
  EXPECT_TRUE(removeDirectoryRecursively(cfg, "identity"));
  EXPECT_TRUE(removeDirectoryRecursively(cfg, "assets"));
  EXPECT_FALSE(std::filesystem::exists(File("identity")));
  EXPECT_FALSE(std::filesystem::is_symlink(File("assets")));
  EXPECT_EQ(ReadFile(dir / "outside" / "keep"), "keep");
}

TEST_F(FilesTest, IdentityFiles) {
  EXPECT_EQ(GetIdentityFilePath(cfg, "cert.pem"), File("identity/cert.pem").string());
  // One call reports all four missing files, so the check does not stop at the first.
  EXPECT_FALSE(IdentityHasAllCerts(cfg));
  EXPECT_TRUE(
      Logged("INFO", "trusted CA bundle file " + File("identity/ca.pem").string() + " is missing"));
  EXPECT_TRUE(
      Logged("INFO", "identity cert file " + File("identity/cert.pem").string() + " is missing"));
  EXPECT_TRUE(
      Logged("INFO", "identity key file " + File("identity/key.pem").string() + " is missing"));
  EXPECT_TRUE(
      Logged("INFO", "identity id file " + File("identity/location.txt").string() + " is missing"));

  EXPECT_EQ(GetTrustedCaBundle(cfg), "");
  EXPECT_NE(kiv::testing::CapturedText().find("ERROR\tcannot find the trusted CA bundle file: "),
            std::string::npos);

  for (const char *f : {"ca.pem", "cert.pem", "key.pem", "location.txt"}) {
    // Each file holds its own name, so the bundle read below proves that the content came from
    // ca.pem and not from one of its neighbours.
    WriteFile(File(std::string("identity/") + f), f);
  }
  EXPECT_TRUE(IdentityHasAllCerts(cfg));
  EXPECT_EQ(GetTrustedCaBundle(cfg), "ca.pem");

  // The directory is the application user's: a link there is never read through.
  WriteFile(dir / "root-only", "root's");
  std::filesystem::remove(File("identity/ca.pem"));
  std::filesystem::create_symlink(dir / "root-only", File("identity/ca.pem"));
  // The link's target exists and is readable by this test, so the empty result comes from the link
  // being refused, as the log line confirms.
  EXPECT_EQ(GetTrustedCaBundle(cfg), "");
  EXPECT_TRUE(Logged("ERROR", "cannot read the trusted CA bundle file: " +
                                  File("identity/ca.pem").string() + ": a link"));
}

// A container with the identity directory mounted can write a huge or sparse file there: it is
// refused, not read whole.
TEST_F(FilesTest, IdentityFilesAreCappedAtOneMebibyte) {
  const std::string path = File("identity/ca.pem").string();
  struct Case {
    const char *what;
    off_t size;
    bool ok;
  };
  // 1 << 20 is 1,048,576 bytes and is still accepted, so the limit is inclusive. 1 << 36 is 64
  // GiB, which shows that the size is checked before the content is loaded.
  const Case cases[] = {
      {"exactly 1 MiB", off_t{1} << 20, true},
      {"one byte more", (off_t{1} << 20) + 1, false},
      {"sparse, 64 GiB", off_t{1} << 36, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    log::Get().ClearCaptured();
    WriteFile(path, "");
    // Growing the file this way fills it with zeros without writing them; where the file system
    // supports sparse files, even the largest case takes almost no space.
    std::filesystem::resize_file(path, static_cast<uintmax_t>(c.size));
    EXPECT_EQ(GetTrustedCaBundle(cfg).size(), c.ok ? static_cast<size_t>(c.size) : 0u);
    // Compares in both directions: the message must appear when the file is refused and must be
    // absent when it is accepted.
    EXPECT_EQ(
        Logged("ERROR", "cannot read the trusted CA bundle file: " + path + ": larger than 1 MiB"),
        !c.ok)
        << kiv::testing::CapturedText();
  }
}

} // namespace
} // namespace kiv::config
