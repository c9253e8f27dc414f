#include "app/host/system_roots.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kiv::host {
namespace {

using kiv::testing::TempDir;
using kiv::testing::WriteFile;

struct RootsCase {
  std::string name;
  const char *variable;
  std::vector<std::string> present; // files made in the temporary directory
  std::vector<std::string> dirs;    // directories made there
  std::string want;                 // name in the temporary directory, or the variable; "" none
};

TEST(SystemRootsTest, PicksTheVariableElseTheFirstBundleThatExists) {
  // Candidates in this order: debian, rhel, suse.
  const std::vector<RootsCase> cases = {
      {"variable wins over present bundles",
       "/custom/roots.pem",
       {"debian", "rhel"},
       {},
       "/custom/roots.pem"},
      {"empty variable is not set", "", {"rhel"}, {}, "rhel"},
      {"first present in order", nullptr, {"suse", "rhel"}, {}, "rhel"},
      {"only the last present", nullptr, {"suse"}, {}, "suse"},
      {"a directory is no bundle", nullptr, {"suse"}, {"debian"}, "suse"},
      {"none present", nullptr, {}, {}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto &f : c.present) {
      WriteFile(dir / f, "-----BEGIN CERTIFICATE-----\n");
    }
    for (const auto &d : c.dirs) {
      std::filesystem::create_directories(dir / d);
    }
    std::vector<std::string> candidates = {dir / "debian", dir / "rhel", dir / "suse"};
    std::string want = c.want;
    if (!want.empty() && want.front() != '/') {
      want = dir / want;
    }
    EXPECT_EQ(FindSystemRoots(c.variable, candidates), want);
  }
}

} // namespace
} // namespace kiv::host
