// Runs against the sandbox's real Podman service (Podman 5.4 and podman-compose 1.3 in the
// sandbox's Podman container) and its registry.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/engine/engine.h"
#include "app/engine/podman/backend.h"
#include "app/engine/sandbox_support.h"
#include "app/text/versions.h"
#include "support/capture_logger.h"

namespace kiv::engine {
namespace {

using kiv::testing::Logged;

// The process ID keeps parallel or earlier runs apart: "a" becomes "kiv-podman-test-a-4242" in
// process 4242. Within one process the same word gives the same name, so tests rebuild a name
// instead of storing it, and each must clean up what it created.
std::string PodmanName(const std::string &what) {
  return "kiv-podman-test-" + what + "-" + std::to_string(::getpid());
}

// Calls the sandbox's podman client directly, so a test can prepare and inspect state without
// going through the backend it checks.
host::ProcessResult PodmanCli(std::vector<std::string> args) {
  host::ProcessRequest request;
  request.argv = {"/run/kiv-sandbox/bin/podman"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.deadline = std::chrono::minutes(5);
  return host::SystemProcessRunner().Run(request);
}

// Meant for the `podman ... exists` commands, which answer through their exit status and not
// through output.
bool PodmanExists(const std::vector<std::string> &args) {
  return PodmanCli(args).Ok();
}

// Captured lines begin with the level and a tab. A prefix of "WARN\t" alone therefore finds any
// warning, and a longer one fits messages whose end is the service's own text.
bool LoggedStarting(const std::string &prefix) {
  for (const auto &line : kiv::log::Get().Captured()) {
    if (line.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

class PodmanSandboxTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The skip returns from SetUp and the test body does not run, so no test meets an empty
    // `backend`.
    if (!std::filesystem::exists("/run/kiv-sandbox/bin/podman")) {
      GTEST_SKIP() << "the sandbox is not up";
    }
    kiv::testing::InstallCapturingLogger();
    sandbox::UseSandboxShims();
    cfg = sandbox::SandboxConfig(PodmanName("station"));
    cfg.type.engine = "podman";
    // The sandbox's podman-compose 1.3 is below the default minimum 1.5.
    cfg.podman.versions->compose = "1.3";
    // A restart of the sandbox's dockerd (an earlier test may have made one) restarts the Podman
    // container too: give its service the time it takes to answer again.
    for (int i = 0; i < 120 && !backend; ++i) {
      // Each try starts with a fresh capture, so a failed load at the end shows only the messages
      // of the last attempt.
      kiv::testing::InstallCapturingLogger();
      backend = LoadPodman(cfg, text::CompareVersions, 1);
      if (!backend) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
    ASSERT_NE(backend, nullptr) << kiv::testing::CapturedText();
    // Messages from loading must not count in tests that expect no warning or error.
    kiv::testing::InstallCapturingLogger();
    // The third argument, a DockerConf in the Docker tests, is null here, so tests on this fixture
    // must not reconfigure the engine.
    engine = std::make_unique<Engine>(cfg, backend.get(), nullptr, DefaultEngineHost());
  }

  /// The registry's redis stand-in, pulled with the login; it idles when run.
  std::string standIn() {
    std::string image = cfg.kiv.registry + "/redis:8";
    auto failure = backend->PullImage(Context::Background(), image);
    EXPECT_FALSE(failure.has_value()) << *failure;
    return image;
  }

  /// Starts an idle container; labelled as the station's unless `foreign`.
  std::string Run(const std::string &name, bool foreign = false,
                  const std::string &extraLabel = "") {
    // The restart policy is set on purpose: the removal test checks that compose down turns
    // "always" into "no".
    std::vector<std::string> args = {"run", "-d", "--name", name, "--restart", "always"};
    // A station container joins the station network, which must therefore exist before Run is
    // called. A foreign one stays off it and cannot keep that network in use.
    if (!foreign) {
      args.insert(args.end(), {"--label", "norvane.kiv.part-of=" + cfg.application.partOfTag,
                               "--network", cfg.application.networkName});
    }
    if (!extraLabel.empty()) {
      args.insert(args.end(), {"--label", extraLabel});
    }
    // The image goes last, because podman takes whatever follows it as the command to run.
    args.push_back(standIn());
    auto r = PodmanCli(args);
    EXPECT_TRUE(r.Ok()) << r.output << r.errorOutput;
    return name;
  }

  // The backend sees later changes to this object, which tests use to alter a version minimum, a
  // password or the installation path after loading. It is declared first so that it is destroyed
  // after the backend and the engine.
  config::Configuration cfg;
  std::unique_ptr<EngineInterface> backend;
  std::unique_ptr<Engine> engine;
};

TEST_F(PodmanSandboxTest, ServicePassesTheChecksWithTheComposeMinimumLowered) {
  EXPECT_TRUE(backend->Check()) << kiv::testing::CapturedText();
  // The service's own report meets the default engine and API minimums; overlay warns nothing.
  EXPECT_FALSE(LoggedStarting("WARN\t")) << kiv::testing::CapturedText();
  EXPECT_FALSE(LoggedStarting("ERROR\t")) << kiv::testing::CapturedText();

  // Raising the minimum in place is enough, without loading the backend again: 1.3 is now below
  // 1.5.
  cfg.podman.versions->compose = "1.5";
  EXPECT_FALSE(backend->Check());
  // The prefix stops after "1.3." and so leaves the patch number open.
  EXPECT_TRUE(LoggedStarting("ERROR\tunsupported podman compose version, have 1.3."))
      << kiv::testing::CapturedText();
}

TEST_F(PodmanSandboxTest, StationContainersNetworkAndVolumesAreRemoved) {
  ASSERT_TRUE(PodmanCli({"network", "create", cfg.application.networkName}).Ok());
  ASSERT_TRUE(PodmanCli({"volume", "create", "--label",
                         "norvane.kiv.part-of=" + cfg.application.partOfTag, PodmanName("vol")})
                  .Ok());
  // Carries no station label, so it must be missing from the volume listing and outlive
  // DeleteAllVolumes.
  ASSERT_TRUE(PodmanCli({"volume", "create", PodmanName("foreign-vol")}).Ok());
  Run(PodmanName("a"));
  Run(PodmanName("b"), false, "norvane.kiv.run-update-ca-certs=true");
  std::string foreign = Run(PodmanName("foreign"), true);

  auto running = engine->GetRunningContainersByTag("");
  ASSERT_TRUE(running.ok);
  // Sorted because the check is about which containers are listed, not about their order.
  std::sort(running.names.begin(), running.names.end());
  EXPECT_EQ(running.names, (std::vector<std::string>{PodmanName("a"), PodmanName("b")}));
  // The extra label narrows the station's containers further: "a" has the station label but not
  // this one.
  auto tagged = engine->GetRunningContainersByTag("norvane.kiv.run-update-ca-certs=true");
  EXPECT_EQ(tagged.names, std::vector<std::string>{PodmanName("b")});

  // Compose down switches the restart policies off before anything is stopped (here in an empty
  // directory, where podman-compose itself then finds nothing to take down).
  std::filesystem::path empty = "/tmp/" + PodmanName("empty");
  std::filesystem::create_directories(empty);
  cfg.application.installationPath = empty.string();
  // The result is left unchecked, as there is no project in the directory; what counts is the
  // restart policy read below.
  backend->RunComposeDown(Context::WithTimeout(std::chrono::minutes(2)));
  std::filesystem::remove_all(empty);
  // Run started this container with "always". The newline is the one podman puts after the
  // formatted value.
  EXPECT_EQ(
      PodmanCli({"inspect", "-f", "{{.HostConfig.RestartPolicy.Name}}", PodmanName("a")}).output,
      "no\n");
  EXPECT_FALSE(LoggedStarting("WARN\tcannot disable restart policy"))
      << kiv::testing::CapturedText();

  EXPECT_TRUE(engine->ExplicitlyStopAndRemoveAllContainers()) << kiv::testing::CapturedText();
  EXPECT_FALSE(PodmanExists({"container", "exists", PodmanName("a")}));
  EXPECT_FALSE(PodmanExists({"container", "exists", PodmanName("b")}));
  EXPECT_FALSE(PodmanExists({"network", "exists", cfg.application.networkName}));
  // Neither the station label nor the station network ties this container to the station, so the
  // cleanup has to leave it running or at least in place.
  EXPECT_TRUE(PodmanExists({"container", "exists", foreign}));
  EXPECT_TRUE(Logged("INFO", "stopping container " + PodmanName("a")));
  // Stop was enough: nothing was left to kill or wait for.
  EXPECT_FALSE(LoggedStarting("ERROR\twaiting for container")) << kiv::testing::CapturedText();

  auto volumes = backend->GetVolumes(Context::Background(), "");
  EXPECT_EQ(volumes.names, std::vector<std::string>{PodmanName("vol")});
  EXPECT_TRUE(engine->DeleteAllVolumes());
  EXPECT_FALSE(PodmanExists({"volume", "exists", PodmanName("vol")}));
  EXPECT_TRUE(PodmanExists({"volume", "exists", PodmanName("foreign-vol")}));

  // Nothing left: a second run finds nothing to do and restarts nothing.
  EXPECT_TRUE(engine->ExplicitlyStopAndRemoveAllContainers());
  // A network that is already gone must not be taken for a stuck one.
  EXPECT_FALSE(
      Logged("WARN", "restarting the container engine to clear the stuck station network"));
  // The foreign objects are the test's own to remove; a stop time of 0 skips the grace period
  // before the kill.
  PodmanCli({"rm", "-f", "-t", "0", foreign});
  PodmanCli({"volume", "rm", "-f", PodmanName("foreign-vol")});
}

TEST_F(PodmanSandboxTest, NamesAsListedWorkForKillWaitAndRemove) {
  ASSERT_TRUE(PodmanCli({"network", "create", cfg.application.networkName}).Ok());
  Run(PodmanName("k"));
  auto ctx = Context::Background();
  auto listed = backend->GetRunningContainers(ctx, "");
  // The listing gives the bare name, and the calls below pass it on unchanged.
  ASSERT_EQ(listed.names, std::vector<std::string>{PodmanName("k")});
  EXPECT_TRUE(backend->KillContainer(ctx, listed.names[0])) << kiv::testing::CapturedText();
  EXPECT_TRUE(backend->WaitForContainerToFinish(ctx, listed.names[0]))
      << kiv::testing::CapturedText();
  // The container has to stay down although Run gave it the restart policy "always".
  EXPECT_TRUE(backend->GetRunningContainers(ctx, "").names.empty());
  // Killing does not remove: the container leaves the running list but is still in the full one.
  EXPECT_EQ(backend->GetContainers(ctx, "", true).names, listed.names);
  // A second kill of a stopped container is refused with the service's text.
  EXPECT_FALSE(backend->KillContainer(ctx, listed.names[0]));
  EXPECT_TRUE(LoggedStarting("ERROR\tcannot kill container " + PodmanName("k") +
                             ": Error response from daemon: can only kill running containers"))
      << kiv::testing::CapturedText();
  backend->RemoveContainer(ctx, listed.names[0]);
  EXPECT_TRUE(backend->GetContainers(ctx, "", true).names.empty());
  // Removing a network that does not exist counts as success, so a cleanup can be repeated.
  EXPECT_TRUE(backend->RemoveNetwork(ctx, PodmanName("absent-network")));
  // Works only now that the container is removed, since Podman refuses to remove a network in use.
  EXPECT_TRUE(backend->RemoveNetwork(ctx, cfg.application.networkName));
  EXPECT_FALSE(PodmanExists({"network", "exists", cfg.application.networkName}));
}

TEST_F(PodmanSandboxTest, ImagesAreListedAndOnlyUnneededOnesOfTheRegistryDeleted) {
  std::string base = standIn();
  // The process ID in the prefix confines the purge to tags made by this test.
  const std::string registry = "127.0.0.2/" + PodmanName("purge");
  const std::vector<std::string> tags = {registry + "/api:1", registry + "/api:2",
                                         "localhost/" + PodmanName("foreign") + ":1"};
  // All the tags name the same image as `base`, so deleting one must drop just that tag and leave
  // the others usable.
  for (const auto &t : tags) {
    ASSERT_TRUE(PodmanCli({"tag", base, t}).Ok());
  }
  auto images = backend->GetImages(Context::Background());
  ASSERT_TRUE(images.ok);
  for (const auto &t : tags) {
    EXPECT_NE(std::find(images.names.begin(), images.names.end(), t), images.names.end()) << t;
  }
  // Of the two tags under the prefix, api:2 is listed as needed and only api:1 may go. The
  // localhost tag and the base image lie outside the prefix.
  EXPECT_TRUE(engine->DeleteUnusedImages(registry, {registry + "/api:2"}))
      << kiv::testing::CapturedText();
  EXPECT_FALSE(engine->LocalImageExists(registry + "/api:1"));
  EXPECT_TRUE(engine->LocalImageExists(registry + "/api:2"));
  EXPECT_TRUE(engine->LocalImageExists(tags[2]));
  EXPECT_TRUE(engine->LocalImageExists(base));

  EXPECT_FALSE(backend->DeleteImage(Context::Background(), registry + "/absent:1"));
  EXPECT_TRUE(LoggedStarting("ERROR\tcannot delete image " + registry + "/absent:1: "))
      << kiv::testing::CapturedText();
  // Only these two tags are left to remove, api:1 having gone with the purge.
  PodmanCli({"rmi", tags[1], tags[2]});
}

TEST_F(PodmanSandboxTest, PullsWithTheRegistryLogin) {
  std::string why;
  ASSERT_TRUE(sandbox::EnsureTestImages(3, &why)) << why;
  std::vector<std::string> own = {sandbox::TestImage(0), sandbox::TestImage(1),
                                  sandbox::TestImage(2)};
  // Run before each pull, so that an image found afterwards must come from that pull and not from
  // an earlier one.
  auto removeOwn = [&] {
    std::vector<std::string> args = {"rmi", "-f"};
    args.insert(args.end(), own.begin(), own.end());
    PodmanCli(args);
  };
  removeOwn();
  EXPECT_TRUE(engine->PullAllImages(own)) << kiv::testing::CapturedText();
  for (const auto &i : own) {
    EXPECT_TRUE(engine->LocalImageExists(i)) << i;
  }

  // A missing image of the registry fails on its own; the others are pulled.
  removeOwn();
  auto withMissing = own;
  withMissing.push_back(cfg.kiv.registry + "/" + PodmanName("absent") + ":1");
  // One failed image makes the whole result false, yet the loop below expects the other three to
  // be there.
  EXPECT_FALSE(engine->PullAllImages(withMissing));
  EXPECT_TRUE(LoggedStarting("ERROR\tcannot download image " + withMissing.back() + ": "))
      << kiv::testing::CapturedText();
  // The registry's own reason has to come through in the log, not just the fact of the failure.
  EXPECT_TRUE(kiv::testing::CapturedText().find("manifest unknown") != std::string::npos)
      << kiv::testing::CapturedText();
  for (const auto &i : own) {
    EXPECT_TRUE(engine->LocalImageExists(i)) << i;
  }

  // Wrong credentials: the pull fails with the registry's refusal as the service reports it.
  removeOwn();
  cfg.kiv.registryPassword = "wrong-password";
  // Asks the backend directly because it returns the failure text, while PullAllImages gives only
  // a yes or no.
  auto failure = backend->PullImage(Context::Background(), own[0]);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("authentication required"), std::string::npos) << *failure;
  EXPECT_FALSE(engine->LocalImageExists(own[0]));
}

TEST_F(PodmanSandboxTest, ComposeUpAndDownInTheInstallationDirectory) {
  // The Podman container sees the host's real /opt, not a test's private one.
  std::filesystem::path dir = "/opt/" + PodmanName("compose");
  std::filesystem::create_directories(dir);
  cfg.application.installationPath = dir.string();
  std::string image = standIn();
  {
    // Both streams close at the end of this block, so the files are completely written before
    // compose reads them.
    std::ofstream compose(dir / "docker-compose.yaml");
    compose << "name: " << PodmanName("project") << "\n"
            << "services:\n"
            << "  idle:\n"
            << "    image: ${IDLE_IMAGE}\n"
            << "    labels:\n"
            << "      norvane.kiv.part-of: " << cfg.application.partOfTag << "\n"
            << "    restart: always\n"
            << "    deploy:\n"
            << "      replicas: 2\n";
    std::ofstream env(dir / ".env");
    // The compose file names its image only through this variable, so the project can start only
    // if .env in the installation directory is read.
    env << "IDLE_IMAGE=" << image << "\n";
  }
  auto ctx = Context::WithTimeout(std::chrono::minutes(5));
  EXPECT_TRUE(backend->RunComposeUp(ctx)) << kiv::testing::CapturedText();
  auto running = backend->GetRunningContainers(ctx, "");
  // Matches the two replicas asked for in the compose file; the label there is what brings them
  // into the station's listing.
  EXPECT_EQ(running.names.size(), 2u) << kiv::testing::CapturedText();
  EXPECT_TRUE(backend->RunComposeDown(ctx)) << kiv::testing::CapturedText();
  // Lists stopped containers too, so compose down must have removed both and not merely stopped
  // them.
  EXPECT_TRUE(backend->GetContainers(ctx, "", true).names.empty());
  std::filesystem::remove_all(dir);
  // Compose names a project's default network after the project with "_default" added; this clears
  // it should it still be there.
  PodmanCli({"network", "rm", "-f", PodmanName("project") + "_default"});
}

} // namespace
} // namespace kiv::engine
