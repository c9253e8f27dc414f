#include "cmd/support_bundle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/bundle/fake_host_files.h"
#include "app/engine/fake_backend.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::cmd {
namespace {

class SupportBundleFlowTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    cfg.general.Installed = true;
    cfg.type.engine = "docker";
    cfg.station.token = "station-0001-abcd-tokensecret";
    host.files = {{"/opt/kiv/kiv.json", "{}"}};
  }
  config::Configuration cfg;
  bundle::testing::FakeHostFiles host;
  engine::testing::FakeBackend backend;
};

TEST_F(SupportBundleFlowTest, DefaultNameCarriesTheLocalDateAndTime) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 16;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  EXPECT_EQ(DefaultBundleName(std::mktime(&tm)), "kiv-support-20261216-030405.tar.gz");
}

// The written bytes are a tar.gz the host's tar reads, holding the manifest and the station's
// state, and the run names the file it wrote by its full path.
TEST_F(SupportBundleFlowTest, WritesAnArchiveAndSaysWhere) {
  kiv::testing::TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  runSupportBundleWith(cfg, host, &backend, "", "", 1700000000);
  std::filesystem::current_path(cwd);

  std::string path = (dir / DefaultBundleName(1700000000)).string();
  ASSERT_EQ(host.written.count(path), 1u) << kiv::testing::CapturedText();
  EXPECT_TRUE(kiv::testing::Logged("INFO", "✓ support bundle written to " + path))
      << kiv::testing::CapturedText();
  EXPECT_TRUE(kiv::log::Get().IsSuccess());

  kiv::testing::WriteFile(dir / "copy.tar.gz", host.written[path]);
  std::string cmd = "tar -tzf " + (dir / "copy.tar.gz").string();
  FILE *p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string listing;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    listing.append(buf, n);
  }
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_NE(listing.find("kiv-support/MANIFEST.txt\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("kiv-support/host/opt/kiv/kiv.json\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("kiv-support/engine/containers.json\n"), std::string::npos) << listing;
}

TEST_F(SupportBundleFlowTest, FailsOnlyWhenTheBundleCannotBeWritten) {
  host.writeError = "No space left on device";
  runSupportBundleWith(cfg, host, nullptr, "no engine configured", "/var/tmp/x.tar.gz", 0);
  EXPECT_FALSE(kiv::log::Get().IsSuccess());
  EXPECT_TRUE(kiv::testing::Logged(
      "ERROR", "cannot write the support bundle /var/tmp/x.tar.gz: No space left on device"))
      << kiv::testing::CapturedText();
}

} // namespace
} // namespace kiv::cmd
