#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>

#include "../sandbox_support.h"
#include "app/engine/daemon/containers_conf.h"
#include "app/engine/daemon/docker_conf.h"
#include "app/host/process_runner.h"
#include "host_corpus.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::engine {
namespace {

using corpus::HostFile;
using kiv::testing::ReadFile;
using kiv::testing::TempDir;
using kiv::testing::WriteFile;

host::ProcessResult RunCommand(std::vector<std::string> argv) {
  host::ProcessRequest request;
  request.argv = std::move(argv);
  request.deadline = std::chrono::minutes(3);
  return host::SystemProcessRunner().Run(request);
}

/// What the handler writes for a corpus file, as the install would: proxy, SELinux and syslog.
std::string Reconfigured(const corpus::HostCase &c, const TempDir &dir) {
  auto daemon = dir / "daemon.json";
  auto dropIn = dir / "http-proxy.conf";
  auto containers = dir / "containers.conf";
  std::unique_ptr<EngineConfigInterface> conf;
  std::filesystem::path path = containers;
  if (c.file == HostFile::ContainersConf) {
    conf = std::make_unique<ContainersConf>(containers.string());
  } else {
    path = c.file == HostFile::DaemonJson ? daemon : dropIn;
    conf = std::make_unique<DockerConf>(daemon.string(), dropIn.string());
  }
  WriteFile(path, c.text);
  EXPECT_TRUE(conf->Load());
  conf->UpdateSelinuxLabeling();
  conf->UpdateEngineProxy(corpus::kCorpusProxy);
  conf->UseSyslog();
  EXPECT_TRUE(conf->IsChanged() && conf->Dump());
  return ReadFile(path);
}

// Podman parses every containers.conf the installer writes from an operator's file.
TEST(HostFilesSandboxTest, PodmanParsesWhatTheInstallerWrites) {
  sandbox::UseSandboxShims();
  kiv::testing::InstallCapturingLogger();
  for (const auto &c : corpus::HostCases()) {
    if (c.file != HostFile::ContainersConf) {
      continue;
    }
    SCOPED_TRACE(c.name);
    TempDir dir;
    Reconfigured(c, dir);
    // Read as the only configuration file: the sandbox's own does not mix in.
    auto info = RunCommand({"env", "CONTAINERS_CONF=" + (dir / "containers.conf").string(),
                            "podman", "info", "--format", "{{.Host.OCIRuntime.Name}}"});
    EXPECT_TRUE(info.Ok()) << info.output << info.errorOutput;
  }
}

// Whether the sandbox's Podman, a container of this dockerd, runs.
bool SandboxPodmanRuns() {
  auto running = sandbox::DockerCli({"inspect", "-f", "{{.State.Running}}", "kiv-sandbox-podman"});
  return running.Ok() && running.output == "true\n";
}

// dockerd starts on every daemon.json the installer writes from an operator's file. The sandbox's
// dockerd is restarted for each, and gets its own file back at the end. Its Podman container
// has been seen stopped after these restarts, and one that was not running when dockerd stopped
// is not started again by its restart policy; the tests after this one need it, so it is brought
// back as it was.
TEST(HostFilesSandboxTest, DockerdStartsOnWhatTheInstallerWrites) {
  sandbox::UseSandboxShims();
  kiv::testing::InstallCapturingLogger();
  const bool podmanBefore = SandboxPodmanRuns();
  const std::filesystem::path live = kDaemonJsonPath;
  std::optional<std::string> before;
  if (std::filesystem::exists(live)) {
    before = ReadFile(live);
  }
  for (const auto &c : corpus::HostCases()) {
    if (c.file != HostFile::DaemonJson) {
      continue;
    }
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(live, Reconfigured(c, dir));
    auto restarted = RunCommand({"systemctl", "restart", "docker"});
    EXPECT_TRUE(restarted.Ok()) << restarted.output << restarted.errorOutput;
    auto info = sandbox::DockerCli({"info", "--format", "{{.LoggingDriver}}"});
    EXPECT_TRUE(info.Ok()) << info.errorOutput;
    EXPECT_EQ(info.output, "syslog\n");
  }
  if (before) {
    WriteFile(live, *before);
  } else {
    std::filesystem::remove(live);
  }
  auto restored = RunCommand({"systemctl", "restart", "docker"});
  EXPECT_TRUE(restored.Ok()) << restored.output << restored.errorOutput;
  if (podmanBefore && !SandboxPodmanRuns()) {
    auto podman = RunCommand({"systemctl", "start", "podman"});
    EXPECT_TRUE(podman.Ok()) << podman.output << podman.errorOutput;
  }
}

} // namespace
} // namespace kiv::engine
