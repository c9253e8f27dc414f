#include "app/syslog/syslog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/build/embedded_files.h"
#include "support/capture_logger.h"
#include "support/fake_process_runner.h"
#include "support/temp_dir.h"

namespace kiv::syslog {
namespace {

using kiv::testing::Logged;
using kiv::testing::ReadFile;
using kiv::testing::WriteFile;

class SyslogTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    paths.rsyslogDirectory = (dir / "rsyslog.d").string();
    paths.logrotateDirectory = (dir / "logrotate.d").string();
    std::filesystem::create_directories(paths.rsyslogDirectory);
    std::filesystem::create_directories(paths.logrotateDirectory);
    cfg.application.installationPath = (dir / "opt/kiv").string();
    runner.Answer("systemctl restart rsyslog", 0, "");
    runner.Answer("ls -Zd " + logDir(), 0, "? " + logDir() + "\n");
  }
  std::string logDir() const { return (dir / "opt/kiv/var/log").string(); }
  std::string rules() const { return ReadFile(dir / "rsyslog.d/kiv_containers.conf"); }

  kiv::testing::TempDir dir;
  SyslogPaths paths;
  config::Configuration cfg;
  kiv::testing::FakeProcessRunner runner;
};

TEST_F(SyslogTest, LogDirectoryReplacesVarLogOnlyWhenItExists) {
  ASSERT_TRUE(Install(cfg, paths));
  EXPECT_EQ(rules(), *build::FindEmbedded(kRsyslogTemplate));
  EXPECT_NE(rules().find("file=\"/var/log/kiv_api.log\""), std::string::npos);

  std::filesystem::create_directories(logDir());
  cfg.application.installationPath += "/"; // trailing slashes do not reach the file names
  ASSERT_TRUE(Install(cfg, paths));
  EXPECT_NE(rules().find("file=\"" + logDir() + "/kiv_api.log\""), std::string::npos);
  EXPECT_EQ(rules().find("\"/var/log/"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "logrotate.d/kiv_tovo").rfind(logDir() + "/kiv_*.log {\n", 0), 0u);
  EXPECT_EQ(runner.calls.back(), "systemctl restart rsyslog");
}

// A check compares the host with these; an install with its log directory in place writes them.
TEST_F(SyslogTest, PlannedRuleFilesAreWhatTheInstallWrites) {
  auto planned = PlannedRuleFiles(cfg, paths);
  ASSERT_TRUE(planned);
  ASSERT_EQ(planned->size(), 3u);
  EXPECT_TRUE(std::filesystem::is_empty(paths.rsyslogDirectory));
  std::filesystem::create_directories(logDir());
  ASSERT_TRUE(Install(cfg, paths));
  for (const auto &file : *planned) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(ReadFile(file.path), file.content);
  }
  paths.rsyslogDirectory = (dir / "absent").string();
  planned = PlannedRuleFiles(cfg, paths);
  ASSERT_TRUE(planned);
  ASSERT_EQ(planned->size(), 1u);
  EXPECT_EQ(planned->front().path, paths.logrotateDirectory + "/kiv-installer");
  paths.logrotateDirectory = (dir / "absent").string();
  planned = PlannedRuleFiles(cfg, paths);
  ASSERT_TRUE(planned);
  EXPECT_TRUE(planned->empty());
}

TEST_F(SyslogTest, ExistingRuleFileGetsMode0644) {
  WriteFile(dir / "rsyslog.d/kiv_containers.conf", "old\n");
  ::chmod((dir / "rsyslog.d/kiv_containers.conf").c_str(), 0600);
  ASSERT_TRUE(Install(cfg, paths));
  struct stat st;
  ASSERT_EQ(::stat((dir / "rsyslog.d/kiv_containers.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The installer's own log grows with every run, rsyslog or not.
TEST_F(SyslogTest, NoRsyslogDirectoryLeavesOnlyTheInstallersOwnRotation) {
  paths.rsyslogDirectory = (dir / "absent").string();
  EXPECT_FALSE(HasSyslog(paths));
  EXPECT_TRUE(Install(cfg, paths));
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(ReadFile(dir / "logrotate.d/kiv-installer").rfind("/var/log/kiv-installer.log {\n", 0),
            0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "logrotate.d/kiv_tovo"));
  EXPECT_TRUE(Logged("INFO", "no " + paths.rsyslogDirectory +
                                 " dir exists, won't install rsyslog configuration"));
}

TEST_F(SyslogTest, SelinuxLabelIsLeftAloneWhenPresentOrToolsMissing) {
  std::filesystem::create_directories(logDir());
  runner.Answer("ls -Zd " + logDir(), 0, "system_u:object_r:var_log_t:s0 " + logDir() + "\n");
  ASSERT_TRUE(Install(cfg, paths));
  EXPECT_EQ(runner.calls,
            (std::vector<std::string>{"ls -Zd " + logDir(), "systemctl restart rsyslog"}));
  EXPECT_TRUE(Logged("DEBUG", "log dir selinux context is correct"));
}

// A host whose ls knows no -Z still gets a good install.
TEST_F(SyslogTest, LsWithoutSelinuxOptionIsAWarning) {
  std::filesystem::create_directories(logDir());
  runner.Answer("ls -Zd " + logDir(), 1, "ls: unrecognized option: Z\n");
  ASSERT_TRUE(Install(cfg, paths));
  EXPECT_TRUE(kiv::log::Get().IsSuccess()) << kiv::testing::CapturedText();
  EXPECT_NE(kiv::testing::CapturedText().find(
                "WARN\tcannot read selinux context of the log directory: exit status 1"),
            std::string::npos)
      << kiv::testing::CapturedText();
  EXPECT_EQ(runner.calls.back(), "systemctl restart rsyslog");
}

TEST_F(SyslogTest, FailingRestartFailsTheInstall) {
  runner.Answer("systemctl restart rsyslog", 1, "Job failed");
  EXPECT_FALSE(Install(cfg, paths));
  EXPECT_TRUE(Logged("ERROR", "failed reloading rsyslog: exit status 1\nJob failed"));
  EXPECT_TRUE(std::filesystem::exists(dir / "rsyslog.d/kiv_containers.conf"));

  paths.logrotateDirectory = (dir / "no/such/dir").string();
  EXPECT_FALSE(Install(cfg, paths));
}

TEST_F(SyslogTest, UninstallRestartsOnlyWhenTheRulesWereRemoved) {
  EXPECT_TRUE(Uninstall(paths));
  EXPECT_TRUE(runner.calls.empty());

  ASSERT_TRUE(Install(cfg, paths));
  runner.calls.clear();
  EXPECT_TRUE(Uninstall(paths));
  EXPECT_FALSE(std::filesystem::exists(dir / "rsyslog.d/kiv_containers.conf"));
  EXPECT_FALSE(std::filesystem::exists(dir / "logrotate.d/kiv_tovo"));
  EXPECT_FALSE(std::filesystem::exists(dir / "logrotate.d/kiv-installer"));
  EXPECT_EQ(runner.calls, std::vector<std::string>{"systemctl restart rsyslog"});
}

TEST_F(SyslogTest, CarriedRulesPassTheToolsOwnChecks) {
  std::filesystem::create_directories(logDir());
  ASSERT_TRUE(Install(cfg, paths));
  struct Case {
    std::vector<std::string> argv;
    const char *complaint;
  };
  const Case cases[] = {
      {{"rsyslogd", "-N1", "-f", (dir / "rsyslog.d/kiv_containers.conf").string()}, "error"},
      {{"logrotate", "-d", "-s", (dir / "state").string(), (dir / "logrotate.d/kiv_tovo").string()},
       "error"},
      {{"logrotate", "-d", "-s", (dir / "state").string(),
        (dir / "logrotate.d/kiv-installer").string()},
       "error"},
  };
  for (const auto &c : cases) {
    host::ProcessRequest request;
    request.argv = c.argv;
    request.deadline = std::chrono::seconds(60);
    auto r = host::SystemProcessRunner().Run(request);
    EXPECT_TRUE(r.Ok()) << c.argv[0] << ": " << r.error << r.output << r.errorOutput;
    EXPECT_EQ((r.output + r.errorOutput).find(c.complaint), std::string::npos)
        << r.output << r.errorOutput;
  }
}

} // namespace
} // namespace kiv::syslog
