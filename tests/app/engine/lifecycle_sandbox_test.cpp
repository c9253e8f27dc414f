// The station lifecycle against the sandbox: compose runs, engine reconfiguration through
// systemctl, and the system-log rules under the real rsyslogd.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app/engine/daemon/docker_conf.h"
#include "app/engine/docker/backend.h"
#include "app/engine/engine.h"
#include "app/syslog/syslog.h"
#include "app/text/versions.h"
#include "sandbox_support.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::engine {
namespace {

using kiv::testing::Logged;
using kiv::testing::ReadFile;
using kiv::testing::WriteFile;
using sandbox::DockerCli;

using sandbox::Unique;

/// Keeps a host file's content (or its absence) and puts it back at the end of the test.
class SavedFile {
public:
  explicit SavedFile(std::string path) : path_(std::move(path)) {
    if (std::filesystem::exists(path_)) {
      content_ = ReadFile(path_);
    }
  }
  ~SavedFile() {
    if (content_) {
      WriteFile(path_, *content_);
    } else {
      std::filesystem::remove(path_);
    }
  }
  bool existed() const { return content_.has_value(); }

private:
  std::string path_;
  std::optional<std::string> content_;
};

size_t SystemctlCalls() {
  std::ifstream in("/run/kiv-sandbox/systemctl.log");
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) {
    ++n;
  }
  return n;
}

/// Waits (bounded) until the file holds the text; the bound only keeps a fault from hanging the
/// test.
bool EventuallyContains(const std::string &path, const std::string &text) {
  for (int i = 0; i < 100; ++i) {
    if (ReadFile(path).find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class LifecycleSandboxTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    sandbox::UseSandboxShims();
    cfg = sandbox::SandboxConfig(Unique("station"));
    cfg.application.installationPath = install.path().string();
    backend = LoadDocker(cfg, text::CompareVersions);
    ASSERT_NE(backend, nullptr);
    engine = std::make_unique<Engine>(cfg, backend.get(), std::make_unique<DockerConf>());
  }
  std::string Info(const std::string &key) {
    auto r = DockerCli({"info", "--format", "{{." + key + "}}"});
    return r.output.substr(0, r.output.find('\n'));
  }
  /// Writes a two-service project; with `replicas` 0 compose up starts nothing at all. The
  /// stand-in images' own entry point stays up and ends at once on the stop's TERM (a `sleep` as
  /// the container's first process ignores it, and each stop would wait out its 10 s).
  void WriteCompose(int replicas) {
    std::string services;
    for (const auto &[name, image] : {std::pair<std::string, std::string>{"redis", "/redis:8"},
                                      {"api", "/rocky9/kiv-pop-api:26.8.1-prod"}}) {
      services += "  " + name + ":\n    image: " + cfg.kiv.registry + image +
                  "\n    scale: " + std::to_string(replicas) + "\n    labels:\n" +
                  "      norvane.kiv.part-of: " + cfg.application.partOfTag + "\n";
    }
    WriteFile(install / "docker-compose.yaml",
              "version: \"2.4\"\nservices:\n" + services +
                  "networks:\n  default:\n    name: " + cfg.application.networkName + "\n");
    WriteFile(install / ".env", "KIV_TEST=1\n");
    // As in an install, the images are pulled before the project starts.
    ASSERT_TRUE(engine->PullAllImages(
        {cfg.kiv.registry + "/redis:8", cfg.kiv.registry + "/rocky9/kiv-pop-api:26.8.1-prod"}));
  }

  kiv::testing::TempDir install;
  config::Configuration cfg;
  std::unique_ptr<EngineInterface> backend;
  std::unique_ptr<Engine> engine;
};

TEST_F(LifecycleSandboxTest, StartAndStopThroughDockerCompose) {
  EXPECT_FALSE(engine->Stop());
  EXPECT_TRUE(Logged("INFO", "no compose file exists, skipping the compose stop"));

  WriteCompose(1);
  ASSERT_TRUE(engine->Start()) << kiv::testing::CapturedText();
  EXPECT_TRUE(Logged("INFO", "running 2 containers"));
  // Started again: the running project is taken down first, then brought up.
  ASSERT_TRUE(engine->Start()) << kiv::testing::CapturedText();
  EXPECT_TRUE(Logged("DEBUG", "stopping docker compose"));

  EXPECT_TRUE(engine->Stop()) << kiv::testing::CapturedText();
  auto left = backend->GetContainers(Context::Background(), "", true);
  EXPECT_TRUE(left.ok);
  EXPECT_TRUE(left.names.empty());
}

TEST_F(LifecycleSandboxTest, StartWithNothingComingUpFails) {
  WriteCompose(0);
  // The start looks again a few times, 3 s apart, before it gives up; the looks are what this
  // checks, not the pauses between them.
  EngineHost host = DefaultEngineHost();
  int pauses = 0;
  host.sleep = [&pauses](std::chrono::seconds) { ++pauses; };
  engine = std::make_unique<Engine>(cfg, backend.get(), std::make_unique<DockerConf>(), host);
  EXPECT_FALSE(engine->Start());
  EXPECT_GT(pauses, 0) << "the start gave up without looking again";
  EXPECT_TRUE(Logged("ERROR", "no containers running"));
  EXPECT_TRUE(engine->ExplicitlyStopAndRemoveAllContainers()) << kiv::testing::CapturedText();
  auto network = DockerCli({"network", "inspect", cfg.application.networkName});
  EXPECT_FALSE(network.Ok()) << network.output;
}

TEST_F(LifecycleSandboxTest, ReconfigureSwitchesTheEngineToSyslogOnce) {
  ASSERT_TRUE(syslog::HasSyslog());
  struct Restore {
    ~Restore() {
      // Runs last, after the files below are back: the engine returns to its old configuration.
      host::ProcessRequest r;
      r.argv = {"systemctl", "restart", "docker"};
      r.deadline = std::chrono::minutes(2);
      host::SystemProcessRunner().Run(r);
    }
  } restoreEngine;
  (void)restoreEngine;
  SavedFile daemonJson("/etc/docker/daemon.json");
  SavedFile dropIn("/etc/systemd/system/docker.service.d/http-proxy.conf");
  SavedFile rules("/etc/rsyslog.d/kiv_containers.conf");
  SavedFile rotation("/etc/logrotate.d/kiv_tovo");
  SavedFile ownRotation("/etc/logrotate.d/kiv-installer");
  std::string logDir =
      std::filesystem::exists("/opt/kiv/var/log") ? "/opt/kiv/var/log" : "/var/log";
  SavedFile apiLog(logDir + "/kiv_api.log");
  std::filesystem::remove("/etc/docker/daemon.json");
  std::filesystem::remove("/etc/systemd/system/docker.service.d/http-proxy.conf");

  size_t before = SystemctlCalls();
  ASSERT_TRUE(engine->ReconfigureEngine()) << kiv::testing::CapturedText();
  auto written = nlohmann::json::parse(ReadFile("/etc/docker/daemon.json"));
  EXPECT_EQ(written["log-driver"], "syslog");
  EXPECT_EQ(written["log-opts"]["tag"], "{{.Name}}");
  EXPECT_EQ(written["selinux-enabled"], false);
  EXPECT_FALSE(std::filesystem::exists("/etc/systemd/system/docker.service.d/http-proxy.conf"));
  EXPECT_EQ(SystemctlCalls(), before + 2);
  EXPECT_EQ(Info("LoggingDriver"), "syslog");

  // A second run finds the files as they should be and leaves the engine alone.
  auto again = std::make_unique<Engine>(cfg, backend.get(), std::make_unique<DockerConf>());
  EXPECT_TRUE(again->ReconfigureEngine());
  EXPECT_TRUE(Logged("INFO", "docker engine configuration needs no change"));
  EXPECT_EQ(SystemctlCalls(), before + 2);

  // With the station's rules installed, a container's output reaches its file through rsyslogd.
  config::Configuration defaults;
  defaults.application.installationPath = "/opt/kiv";
  ASSERT_TRUE(syslog::Install(defaults)) << kiv::testing::CapturedText();
  std::string container = "kiv-api-" + std::to_string(::getpid());
  std::string marker = "engine-test-line-" + std::to_string(::getpid());
  auto ran = DockerCli(
      {"run", "--rm", "--name", container, cfg.kiv.registry + "/redis:8", "/bin/echo", marker});
  EXPECT_TRUE(ran.Ok()) << ran.output << ran.errorOutput;
  EXPECT_TRUE(EventuallyContains(logDir + "/kiv_api.log", marker))
      << ReadFile(logDir + "/kiv_api.log");

  host::ProcessRequest logger;
  logger.argv = {"logger", "-t", "kiv-api-1", marker + "-logger"};
  logger.deadline = std::chrono::seconds(30);
  EXPECT_TRUE(host::SystemProcessRunner().Run(logger).Ok());
  EXPECT_TRUE(EventuallyContains(logDir + "/kiv_api.log", marker + "-logger"));

  EXPECT_TRUE(syslog::Uninstall());
  EXPECT_FALSE(std::filesystem::exists("/etc/rsyslog.d/kiv_containers.conf"));
  EXPECT_FALSE(std::filesystem::exists("/etc/logrotate.d/kiv_tovo"));
  EXPECT_FALSE(std::filesystem::exists("/etc/logrotate.d/kiv-installer"));
}

} // namespace
} // namespace kiv::engine
