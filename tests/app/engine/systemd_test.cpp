/*
 * Exercises installing, planning and uninstalling the podman boot unit against a temporary
 * directory tree, a fake process runner and captured log lines. The tests share one pattern:
 * change cfg, host or the files on disk, build a new Engine with Make(), then compare the files,
 * the commands recorded by the runner and the log. The state on disk carries over between calls
 * within a test, so the order of installs, edits and plans matters. The last test differs: it
 * starts the real systemd-analyze on the unit that was written.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/config/config_map.h"
#include "app/engine/engine.h"
#include "app/engine/systemd_unit.h"
#include "app/host/process_runner.h"
#include "fake_backend.h"
#include "fake_runner.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::engine {
namespace {

using kiv::testing::Logged;
using kiv::testing::ReadFile;
using kiv::testing::WriteFile;

// The whole unit text, compared byte for byte, so any change to the template must be made here
// too. The directory goes in twice and must have no trailing slash: "/srv/old-kiv" gives
// ExecStart=/srv/old-kiv/kiv-installer start.
std::string ExpectedUnit(const std::string &dir) {
  return "[Unit]\nDescription=Start KIV TOVO after system boot\n"
         "Wants=network-online.target podman.socket podman.service\n"
         "After=network-online.target podman.socket podman.service\n\n"
         "[Service]\nType=oneshot\nWorkingDirectory=" +
         dir + "\nExecStart=" + dir +
         "/kiv-installer start\nRestart=no\nUser=root\nTimeoutStartSec=3600s\n\n"
         "[Install]\nWantedBy=multi-user.target\n";
}

using kiv::testing::ModeOf;

// Redirects what an install touches into the temporary directory: the installation path, the unit
// directory and the running installer. Tests start as podman with no copy and no unit in place.
class SystemdTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    installDir = (dir / "opt/kiv").string();
    std::filesystem::create_directories(installDir);
    std::filesystem::create_directories(dir / "systemd");
    cfg.application.installationPath = installDir;
    cfg.type.engine = "podman";
    // A short script stands for the running installer. Its text carries a version, so a test can
    // tell by content whether the copy was refreshed.
    WriteFile(dir / "bin/kiv-installer", "#!/bin/sh\necho installer v1\n");
    // Any wait the engine makes through the host returns at once, which keeps the failure cases
    // quick.
    host.sleep = [](std::chrono::seconds) {};
    host.hasSyslog = [] { return true; };
    // Without this the unit would not land in the directory the tests read back, and the machine's
    // own units could be touched.
    host.systemdUnitDirectory = (dir / "systemd").string();
    host.selfExecutable = (dir / "bin/kiv-installer").string();
  }
  // Built anew for each call, so that changes to cfg and host made between two calls reach the
  // next one.
  Engine Make() { return Engine(cfg, &backend, nullptr, host); }

  // Declared first and so destroyed last, after the members that hold paths below it.
  kiv::testing::TempDir dir;
  std::string installDir;
  config::Configuration cfg;
  testing::FakeBackend backend;
  EngineHost host;
  // Not handed to the engine: while this member lives, the engine's commands are recorded in
  // runner.requests. A command with an entry in runner.answers gets that result, and one without
  // an entry succeeds.
  testing::ScopedRunner scoped;
};

// The docker engine reports success without copying the installer or running a command; the debug
// line is the one trace.
TEST_F(SystemdTest, DockerNeedsNoUnit) {
  cfg.type.engine = "docker";
  EXPECT_TRUE(Make().InstallSystemdService());
  EXPECT_FALSE(std::filesystem::exists(installDir + "/kiv-installer"));
  EXPECT_TRUE(scoped.runner.requests.empty());
  EXPECT_TRUE(Logged("DEBUG", "no systemd service is needed for the docker engine"));
}

// A first install runs exactly one command: a newly created unit is enabled without a
// daemon-reload. The copy is for root alone (0700), while the unit is readable by all (0644).
TEST_F(SystemdTest, PodmanGetsCopyUnitAndEnable) {
  EXPECT_TRUE(Make().InstallSystemdService());
  EXPECT_EQ(ReadFile(installDir + "/kiv-installer"), "#!/bin/sh\necho installer v1\n");
  EXPECT_EQ(ModeOf(installDir + "/kiv-installer"), 0700u);
  EXPECT_EQ(ReadFile(dir / "systemd/kiv-tovo.service"), ExpectedUnit(installDir));
  EXPECT_EQ(ModeOf(dir / "systemd/kiv-tovo.service"), 0644u);
  EXPECT_EQ(scoped.runner.Lines(), std::vector<std::string>{"systemctl enable kiv-tovo.service"});
  EXPECT_TRUE(Logged("INFO", "created self copy in the installation directory"));
}

TEST_F(SystemdTest, SecondInstallRefreshesOnlyTheCopy) {
  ASSERT_TRUE(Make().InstallSystemdService());
  // The operator's own edit of a unit that starts this installation's copy stays.
  const std::string edited =
      "[Unit]\nDescription=kept\n[Service]\nExecStart=-" + installDir + "/kiv-installer start\n";
  // The edit puts systemd's "-" prefix before the path. The unit must still count as starting this
  // installation's copy, so the prefix may not be compared as part of the path.
  WriteFile(dir / "systemd/kiv-tovo.service", edited);
  WriteFile(dir / "bin/kiv-installer", "#!/bin/sh\necho installer v2\n");
  // Drops the enable recorded by the first install, so the empty list checked below speaks for the
  // second one.
  scoped.runner.requests.clear();
  EXPECT_TRUE(Make().InstallSystemdService());
  EXPECT_EQ(ReadFile(installDir + "/kiv-installer"), "#!/bin/sh\necho installer v2\n");
  EXPECT_EQ(ReadFile(dir / "systemd/kiv-tovo.service"), edited);
  EXPECT_TRUE(scoped.runner.requests.empty());
  EXPECT_TRUE(Logged("DEBUG", "systemd service kiv-tovo.service already exists, not touching"));
}

// A unit left by an install elsewhere would start a copy that may be gone at the next boot.
TEST_F(SystemdTest, UnitStartingAnotherCopyIsWrittenAnewAndReloaded) {
  using Plan = std::vector<std::pair<std::string, std::string>>;
  const std::string unit = (dir / "systemd/kiv-tovo.service").string();
  struct Case {
    const char *name;
    std::string old;
    std::string named; // in the log
  };
  // In the last case the unit first names the right copy and then, in a second [Service] section,
  // another program. The last ExecStart decides, and its quotes hold a path with a space together:
  // "/srv/x y" start is read as /srv/x y, without the argument.
  const Case cases[] = {
      {"another installation path", ExpectedUnit("/srv/old-kiv"), "/srv/old-kiv/kiv-installer"},
      {"no ExecStart", "[Unit]\nDescription=x\n", "nothing"},
      {"a later ExecStart wins",
       ExpectedUnit(installDir) + "[Service]\nExecStart=\"/srv/x y\" start\n", "/srv/x y"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::InstallCapturingLogger();
    WriteFile(unit, c.old);
    scoped.runner.requests.clear();
    // Asked before the install, while the old unit is still there. The first case also has no copy
    // yet, so its plan starts with a refresh; the unit's entry comes last in all three, hence
    // back().
    auto planned = Make().PlanSystemdService();
    ASSERT_FALSE(planned.empty());
    EXPECT_EQ(planned.back(), (Plan::value_type{"rewrite", unit}));
    EXPECT_TRUE(Make().InstallSystemdService());
    EXPECT_EQ(ReadFile(unit), ExpectedUnit(installDir));
    // A rewritten unit is reloaded, not enabled again.
    EXPECT_EQ(scoped.runner.Lines(), std::vector<std::string>{"systemctl daemon-reload"});
    EXPECT_TRUE(Logged("INFO", "systemd service kiv-tovo.service starts " + c.named +
                                   ", not this installation's copy: writing it anew"));
    // The unit just written must pass the same check that rejected the old one, or each install
    // would write it anew.
    EXPECT_EQ(Make().PlanSystemdService(), Plan{});
  }

  // A failed reload makes the install fail, and the log joins the exit status and the command's
  // error text with a line break.
  WriteFile(unit, ExpectedUnit("/srv/old-kiv"));
  scoped.runner.answers["systemctl daemon-reload"] = testing::FakeRunner::Exit(1, "", "no bus");
  EXPECT_FALSE(Make().InstallSystemdService());
  EXPECT_TRUE(Logged("ERROR", "failed reloading systemd: exit status 1\nno bus"));
}

// What a check reports is what the install then writes, and nothing once it has.
TEST_F(SystemdTest, PlanNamesWhatAnInstallWouldWrite) {
  using Plan = std::vector<std::pair<std::string, std::string>>;
  const std::string unit = (dir / "systemd/kiv-tovo.service").string();
  const std::string copy = installDir + "/kiv-installer";
  cfg.type.engine = "docker";
  EXPECT_EQ(Make().PlanSystemdService(), Plan{});
  cfg.type.engine = "podman";
  // The copy is listed before the unit that starts it. A copy that does not exist yet is also
  // called "refresh", whereas a missing unit is "create".
  EXPECT_EQ(Make().PlanSystemdService(), (Plan{{"refresh", copy}, {"create", unit}}));
  // Planning must leave the disk as it was: neither the unit nor the copy exists afterwards.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "systemd"));
  EXPECT_FALSE(std::filesystem::exists(copy));

  ASSERT_TRUE(Make().InstallSystemdService());
  EXPECT_EQ(Make().PlanSystemdService(), Plan{});
  // New content in the running installer makes the copy stale, but the unit still names the right
  // path and stays out of the plan.
  WriteFile(dir / "bin/kiv-installer", "#!/bin/sh\necho installer v2\n");
  EXPECT_EQ(Make().PlanSystemdService(), (Plan{{"refresh", copy}}));
  // Once the running installer is the copy itself there is nothing to refresh it from, so the plan
  // is empty again.
  host.selfExecutable = copy;
  EXPECT_EQ(Make().PlanSystemdService(), Plan{});
}

// The copy is recognised both by its own path and through a link to it, so comparing the path text
// would not be enough. Its content must survive, since writing a file from itself could lose it.
TEST_F(SystemdTest, RunningFromTheCopyMakesNoCopy) {
  WriteFile(installDir + "/kiv-installer", "the copy\n");
  std::filesystem::create_symlink(installDir + "/kiv-installer", dir / "bin/link");
  for (std::string self : {installDir + "/kiv-installer", (dir / "bin/link").string()}) {
    SCOPED_TRACE(self);
    kiv::testing::InstallCapturingLogger();
    host.selfExecutable = self;
    EXPECT_TRUE(Make().InstallSystemdService());
    EXPECT_TRUE(Logged("INFO", "not copying installer to itself"));
    EXPECT_EQ(ReadFile(installDir + "/kiv-installer"), "the copy\n");
  }
}

// A path ending in "/" must give the same ExecStart as one without, or the unit would not match
// the text expected elsewhere.
TEST_F(SystemdTest, TrailingSlashGivesOneSlashInExecStart) {
  cfg.application.installationPath = installDir + "/";
  ASSERT_TRUE(Make().InstallSystemdService());
  EXPECT_NE(ReadFile(dir / "systemd/kiv-tovo.service")
                .find("ExecStart=" + installDir + "/kiv-installer start\n"),
            std::string::npos);
}

TEST_F(SystemdTest, FailuresAreReported) {
  scoped.runner.answers["systemctl enable kiv-tovo.service"] =
      testing::FakeRunner::Exit(1, "", "Failed to connect to bus");
  EXPECT_FALSE(Make().InstallSystemdService());
  EXPECT_TRUE(
      Logged("ERROR", "failed enabling systemd service: exit status 1\nFailed to connect to bus"));
  // A failed enable does not undo the earlier step: the copy stays in place.
  EXPECT_TRUE(std::filesystem::exists(installDir + "/kiv-installer"));

  // The enable answer still fails here, but the installer's own path is looked up first and that
  // error is the one logged.
  host.selfExecutable = (dir / "bin/missing").string();
  EXPECT_FALSE(Make().InstallSystemdService());
  EXPECT_TRUE(
      Logged("ERROR", "cannot get the path of the running installer: No such file or directory"));

  // Rendering with a value taken out of the tree must fail and name the missing key, rather than
  // write a unit with a gap in it.
  auto tree = config::GetConfigMap(cfg);
  tree["application"].erase("installationPath");
  auto rendered = RenderSystemdUnit(*SystemdTemplateFor("podman"), tree);
  EXPECT_FALSE(rendered.ok);
  EXPECT_NE(rendered.error.find("installationPath"), std::string::npos) << rendered.error;
}

// Walks through three states in order: no unit, which counts as success without a command; a
// failed disable, which keeps both files; and a disable that works, which removes both.
TEST_F(SystemdTest, UninstallRemovesUnitAndCopy) {
  EXPECT_TRUE(Make().UninstallSystemdService());
  EXPECT_TRUE(scoped.runner.requests.empty());
  EXPECT_TRUE(Logged("DEBUG", "systemd service not found, nothing to remove"));

  ASSERT_TRUE(Make().InstallSystemdService());
  // The text is passed here as the second argument of Exit and in the enable test as the third;
  // the log message shows it either way.
  scoped.runner.answers["systemctl disable kiv-tovo.service"] =
      testing::FakeRunner::Exit(1, "no bus", "");
  EXPECT_FALSE(Make().UninstallSystemdService());
  EXPECT_TRUE(Logged("ERROR", "failed disabling systemd service: exit status 1\nno bus"));
  EXPECT_TRUE(std::filesystem::exists(dir / "systemd/kiv-tovo.service"));
  EXPECT_TRUE(std::filesystem::exists(installDir + "/kiv-installer"));

  // With no canned failure left, the same uninstall can be repeated and finishes the removal.
  scoped.runner.answers.clear();
  EXPECT_TRUE(Make().UninstallSystemdService());
  EXPECT_FALSE(std::filesystem::exists(dir / "systemd/kiv-tovo.service"));
  EXPECT_FALSE(std::filesystem::exists(installDir + "/kiv-installer"));
}

// Uses the real process runner, so the host needs systemd-analyze; without it the test fails at
// the started check.
TEST_F(SystemdTest, RenderedUnitPassesSystemdVerification) {
  ASSERT_TRUE(Make().InstallSystemdService());
  host::ProcessRequest verify;
  verify.argv = {"systemd-analyze", "verify", (dir / "systemd/kiv-tovo.service").string()};
  verify.deadline = std::chrono::seconds(60);
  auto r = host::SystemProcessRunner().Run(verify);
  ASSERT_TRUE(r.started) << r.error;
  // Units the host does not have (podman.socket on a host without Podman) are only named, not
  // errors.
  EXPECT_EQ(r.exitStatus, 0) << r.output << r.errorOutput;
  // A complaint that names this unit fails the test even when the exit status is 0.
  EXPECT_EQ((r.output + r.errorOutput).find("kiv-tovo.service:"), std::string::npos)
      << r.output << r.errorOutput;
}

} // namespace
} // namespace kiv::engine
