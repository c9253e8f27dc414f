#include "cmd/file_mask.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "app/host/atomic_file.h"
#include "app/host/directories.h"
#include "app/host/process_runner.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::cmd {
namespace {

mode_t ModeOf(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Whatever mask the operator's shell hands over, a child sees 022 and the installer's own files
// and folders get the modes it asks for.
TEST(FileMaskTest, ChildrenGetRestrictiveMaskAndOwnFilesKeepTheirModes) {
  kiv::testing::InstallCapturingLogger();
  for (mode_t inherited : {mode_t{0}, mode_t{002}, mode_t{077}}) {
    SCOPED_TRACE(inherited);
    const mode_t before = ::umask(inherited);
    SetFileCreationMask();

    kiv::testing::TempDir dir;
    auto child = host::SystemProcessRunner().Run(
        {{"sh", "-c", "umask; : > made; mkdir folder"}, dir.path().string()});
    EXPECT_TRUE(child.Ok()) << child.error;
    EXPECT_EQ(child.output, "0022\n");
    EXPECT_EQ(ModeOf((dir / "made").string()), 0644u);
    EXPECT_EQ(ModeOf((dir / "folder").string()), 0755u);

    std::string why;
    const std::string key = (dir / "key.pem").string();
    const std::string pub = (dir / "ca.pem").string();
    const std::string sub = (dir / "assets").string();
    EXPECT_TRUE(host::WriteFileAtomic(key, "k", 0600, host::ModePolicy::Exact, &why)) << why;
    EXPECT_TRUE(host::WriteFileAtomic(pub, "c", 0644, host::ModePolicy::Exact, &why)) << why;
    EXPECT_TRUE(host::PrepareAbsDirectory(sub, 0755));
    EXPECT_EQ(ModeOf(key), 0600u);
    EXPECT_EQ(ModeOf(pub), 0644u);
    EXPECT_EQ(ModeOf(sub), 0755u);
    ::umask(before);
  }
}

} // namespace
} // namespace kiv::cmd
