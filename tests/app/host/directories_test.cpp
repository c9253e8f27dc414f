/*
 * Checks which directories are accepted for writing rendered files or for trusted CA certificates,
 * and how missing ones are created. The tests build a directory with a given owner, mode or link,
 * call one of the three check functions, and compare both the verdict and the exact message. Most
 * need root because they change owners; those skip themselves otherwise. Cases within a test reuse
 * the same paths, so each round removes what the one before it left.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/host/directories.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::host {
namespace {

using kiv::testing::Logged;
using kiv::testing::ModeOf;
using kiv::testing::TempDir;
using kiv::testing::WriteFile;

class DirectoriesTest : public ::testing::Test {
protected:
  // The logger is shared by the whole process, so a line from an earlier test could otherwise
  // satisfy Logged().
  void SetUp() override { log::Get().ClearCaptured(); }
  TempDir dir;
};

// Root writes a station's secrets into the render directory: only one that root alone can write
// in is taken; a missing one is made so.
TEST_F(DirectoriesTest, RenderDirectoryMustBeRootsAlone) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "changing owners needs root";
  }
  struct Case {
    const char *what;
    uid_t owner;
    mode_t mode;
    bool ok;
  };
  // The sticky bit does not help the render directory itself: 01777 is refused here, though a
  // folder above it may have that mode.
  const Case cases[] = {
      {"root's, 0755", 0, 0755, true},      {"root's, 0700", 0, 0700, true},
      {"world-writable", 0, 0777, false},   {"group-writable", 0, 0775, false},
      {"sticky but open", 0, 01777, false}, {"another user's", 4242, 0755, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto render = dir / "render";
    // Removed and made again, so that neither owner nor mode carries over from the previous case.
    std::filesystem::remove_all(render);
    std::filesystem::create_directory(render);
    ::chown(render.c_str(), c.owner, c.owner);
    ::chmod(render.c_str(), c.mode);
    log::Get().ClearCaptured();
    EXPECT_EQ(PrepareRenderDirectory(render.string()), c.ok);
    // Ties the message to the verdict in both directions: logged when the directory is refused,
    // absent when it is taken.
    EXPECT_EQ(Logged("ERROR", render.string() + " must be owned by root and writable only by root"),
              !c.ok);
  }
  // Both levels are missing here and both get created. The expected 0751 lets others pass through
  // the new directory but not list it.
  EXPECT_TRUE(PrepareRenderDirectory((dir / "new" / "render").string()));
  EXPECT_EQ(ModeOf(dir / "new" / "render"), 0751u);
}

// A user who renders for themselves: their own folders are trusted as root's are, another
// user's are not. Run in a child that has become that user.
TEST_F(DirectoriesTest, RenderDirectoryOfTheInvokingUser) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "becoming another user needs root";
  }
  // The numeric uid needs no account on the host. The temporary directory is opened to 0755 next,
  // so that this user can reach the folders below it.
  constexpr uid_t kUser = 4242;
  ::chmod(dir.path().c_str(), 0755);
  for (const auto &[name, owner] : {std::pair{"own", kUser}, std::pair{"other", kUser + 1}}) {
    std::filesystem::create_directory(dir / name);
    ::chown((dir / name).c_str(), owner, owner);
    ::chmod((dir / name).c_str(), 0755);
  }
  // Giving up root cannot be undone, so a child does it and the parent stays root for the
  // remaining tests. The child leaves through _exit, which skips destructors and so keeps it from
  // cleaning up the directory the parent still uses.
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the uid is no longer 0, the process may not change its gid.
    if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) {
      ::_exit(3);
    }
    if (!PrepareRenderDirectory((dir / "own" / "render").string())) {
      ::_exit(1);
    }
    // The log lines are captured in the child's own memory, so the message has to be checked here;
    // the parent sees nothing but the exit code.
    const std::string other = (dir / "other" / "render").string();
    if (PrepareRenderDirectory(other) ||
        !Logged("ERROR", other + ": the folder " + (dir / "other").string() +
                             " above it must be owned by root or uid 4242 and writable only by "
                             "its owner")) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so this comes before WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: own folder refused, 2: another user's taken, 3: no "
                                       "user change";
  EXPECT_TRUE(std::filesystem::is_directory(dir / "own" / "render"));
  EXPECT_FALSE(std::filesystem::exists(dir / "other" / "render"));
}

// The CA folder every station container trusts: only a root-only directory that is no system
// tree is taken.
TEST_F(DirectoriesTest, TrustedCaDirectoryIsRootsAloneAndNoSystemTree) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "changing owners needs root";
  }
  const auto cas = dir / "cas";
  const std::string path = cas.string();
  struct Case {
    const char *what;
    std::string path;
    std::function<void()> make;
    std::string why; // empty when taken
  };
  const std::string others = path + " must be owned by root and writable only by root";
  // The lambdas run later, one per round, after the paths have been cleared. The system trees need
  // no setup, and two of them are spelled indirectly: "/etc/" is reported as /etc and
  // "/var/lib/.." as /var, so the path is tidied before it is judged.
  const Case cases[] = {
      {"root's, 0755", path, [&] { std::filesystem::create_directory(cas); }, ""},
      {"missing", path, [] {}, "stat " + path + ": No such file or directory"},
      {"a file", path, [&] { WriteFile(cas, "x"); }, path + " is a link or no directory"},
      {"a link to a root-only directory", path,
       [&] {
         std::filesystem::create_directory(dir / "real");
         std::filesystem::create_directory_symlink(dir / "real", cas);
       },
       path + " is a link or no directory"},
      {"another user's", path,
       [&] {
         std::filesystem::create_directory(cas);
         ::chown(cas.c_str(), 4242, 4242);
       },
       others},
      {"group-writable", path,
       [&] {
         std::filesystem::create_directory(cas);
         ::chmod(cas.c_str(), 0775);
       },
       others},
      {"sticky and open to all", path,
       [&] {
         std::filesystem::create_directory(cas);
         ::chmod(cas.c_str(), 01777);
       },
       others},
      {"/", "/", [] {}, "/ is a system tree"},
      {"/etc with a slash", "/etc/", [] {}, "/etc is a system tree"},
      {"/usr", "/usr", [] {}, "/usr is a system tree"},
      {"/var spelled round", "/var/lib/..", [] {}, "/var is a system tree"},
      {"/run", "/run", [] {}, "/run is a system tree"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Removing a link leaves its target alone, so the directory behind the link case has to be
    // removed separately.
    std::filesystem::remove_all(cas);
    std::filesystem::remove_all(dir / "real");
    c.make();
    std::string why;
    // An empty expected reason stands for acceptance, so the verdict and the text cannot disagree
    // in the table.
    EXPECT_EQ(CheckTrustedCaDirectory(c.path, &why), c.why.empty());
    EXPECT_EQ(why, c.why);
  }
}

// The render directory's path is walked from /: a link anywhere on it is refused, not followed,
// and so is a folder above it that another user owns or that others can write without the
// sticky bit.
TEST_F(DirectoriesTest, RenderDirectoryPathHasNoLinkAndNoFolderOthersControl) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "changing owners needs root";
  }
  // Where the planted links point. It must still be empty after each case, which shows that
  // nothing was created through a link.
  const auto target = dir / "root-only";
  struct Case {
    const char *what;
    std::function<void(const std::filesystem::path &above)> plant;
    std::string error; // empty when the directory is taken
  };
  const std::string above = (dir / "above").string();
  const std::string render = above + "/render";
  // Two kinds of message are expected. A link or a file on the path gives "cannot use the
  // directory" with the offending part named, while a wrong owner or mode gives the message about
  // the folder above.
  const Case cases[] = {
      {"root's folders", [](const auto &) {}, ""},
      {"open to all with the sticky bit", [](const auto &a) { ::chmod(a.c_str(), 01777); }, ""},
      {"the directory a link",
       [&](const auto &a) { std::filesystem::create_directory_symlink(target, a / "render"); },
       "cannot use the directory " + render + ": " + render + " is a link or no directory"},
      {"a folder above a link",
       [&](const auto &a) {
         // The folder is empty at this point, so a plain remove is enough to free its name for the
         // link.
         std::filesystem::remove(a);
         std::filesystem::create_directory_symlink(target, a);
       },
       "cannot use the directory " + render + ": " + above + " is a link or no directory"},
      {"the directory a file", [](const auto &a) { WriteFile(a / "render", "x"); },
       "cannot use the directory " + render + ": " + render + " is a link or no directory"},
      {"a folder above another user's", [](const auto &a) { ::chown(a.c_str(), 4242, 4242); },
       render + ": the folder " + above +
           " above it must be owned by root and writable only by root"},
      {"a folder above open to all", [](const auto &a) { ::chmod(a.c_str(), 0777); },
       render + ": the folder " + above +
           " above it must be owned by root and writable only by root"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Also works when the last case left a link here: the link goes and its target is removed by
    // the next call.
    std::filesystem::remove_all(above);
    std::filesystem::remove_all(target);
    std::filesystem::create_directory(target);
    std::filesystem::create_directory(above);
    ::chmod(above.c_str(), 0755);
    // Comes after the chmod to 0755, so the owner or mode the case sets is the one in force.
    c.plant(above);
    log::Get().ClearCaptured();
    EXPECT_EQ(PrepareRenderDirectory(render), c.error.empty());
    if (!c.error.empty()) {
      EXPECT_TRUE(Logged("ERROR", c.error)) << kiv::testing::CapturedText();
    }
    EXPECT_TRUE(std::filesystem::is_empty(target)) << "nothing made through a link";
  }
}

// Below a directory root checked, each directory on the way is walked by descriptor: a link
// there (pointing anywhere) or a file is refused, never followed.
TEST_F(DirectoriesTest, DirectoriesBelowARootNeverFollowALink) {
  auto root = dir / "render";
  std::filesystem::create_directories(root / "kerberos");
  std::filesystem::create_directories(dir / "elsewhere");
  // With this umask a plain mkdir with 0755 would give 0700. The modes expected below therefore
  // show that they are set regardless of the umask.
  mode_t old = ::umask(077);
  EXPECT_TRUE(PrepareDirectoryBelow(root.string(), "kerberos/krb5.conf.d", 0755));
  // A leading slash does not lead out of the root: the directory is made at render/var/www/assets.
  // The new levels in between get the requested mode as well, as the check on var shows.
  EXPECT_TRUE(PrepareDirectoryBelow(root.string(), "/var/www/assets", 0750));
  ::umask(old);
  EXPECT_EQ(ModeOf(root / "kerberos/krb5.conf.d"), 0755u);
  EXPECT_EQ(ModeOf(root / "var"), 0750u);
  EXPECT_EQ(ModeOf(root / "var/www/assets"), 0750u);

  std::filesystem::create_symlink(dir / "elsewhere", root / "seleniumProxy");
  WriteFile(root / "file", "x");
  for (const char *rel : {"seleniumProxy", "seleniumProxy/deeper", "file/below"}) {
    SCOPED_TRACE(rel);
    log::Get().ClearCaptured();
    EXPECT_FALSE(PrepareDirectoryBelow(root.string(), rel, 0755));
    // The part at which the walk must stop: "seleniumProxy/deeper" gives "seleniumProxy". Without
    // a slash, find returns npos and substr keeps the whole name.
    std::string first = std::string(rel).substr(0, std::string(rel).find('/'));
    // The message gives both the full folder that was wanted and the first part that was refused.
    EXPECT_TRUE(Logged("ERROR", "folder " + (root / rel).string() + " not created: " +
                                    (root / first).string() + " is a link or no directory"))
        << kiv::testing::CapturedText();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

} // namespace
} // namespace kiv::host
