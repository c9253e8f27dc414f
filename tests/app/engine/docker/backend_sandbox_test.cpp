// Runs against the sandbox's real engine and registry.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/engine/docker/backend.h"
#include "app/engine/docker/client_options.h"
#include "app/engine/docker/http_client.h"
#include "app/engine/engine.h"
#include "app/engine/rest/image_reference.h"
#include "app/engine/sandbox_support.h"
#include "app/text/versions.h"
#include "support/capture_logger.h"

namespace kiv::engine {
namespace {

using kiv::testing::Logged;
using sandbox::DockerCli;

using sandbox::Unique;

// Tells existence by whether the given inspect command succeeds. A command that fails for another
// reason also reads as "does not exist".
bool DockerExists(const std::vector<std::string> &args) {
  auto r = DockerCli(args);
  return r.Ok();
}

// Gives each test a backend on the real daemon and an Engine on top of it. The engine gets a plain
// pointer to the backend, so `backend` is declared first and is destroyed last. Tests change `cfg`
// after SetUp and expect the engine to follow, as the wrong-password step does.
class DockerSandboxTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    // The shims and the configuration have to be in place before LoadDocker runs. If it yields no
    // backend, the assertion ends SetUp before the pointer is used, and the test body does not
    // run.
    sandbox::UseSandboxShims();
    cfg = sandbox::SandboxConfig(Unique("station"));
    backend = LoadDocker(cfg, text::CompareVersions);
    ASSERT_NE(backend, nullptr);
    EngineHost host = DefaultEngineHost();
    engine = std::make_unique<Engine>(cfg, backend.get(), nullptr, host);
  }

  /// Starts an idle container; labelled as the station's unless `foreign`.
  std::string Run(const std::string &name, bool foreign = false,
                  const std::string &extraLabel = "") {
    std::vector<std::string> args = {"run", "-d", "--name", name};
    if (!foreign) {
      // A station container joins the station's network at its start, so a test has to create that
      // network before its first Run. A foreign one gets neither the label nor the network.
      args.insert(args.end(), {"--label", "norvane.kiv.part-of=" + cfg.application.partOfTag,
                               "--network", cfg.application.networkName});
    }
    if (!extraLabel.empty()) {
      args.insert(args.end(), {"--label", extraLabel});
    }
    // The image follows all options, because docker run takes whatever comes after the image as
    // the container's command.
    args.push_back(baseImage());
    auto r = DockerCli(args);
    EXPECT_TRUE(r.Ok()) << r.output << r.errorOutput;
    return name;
  }
  // Takes the first line of the listing. Without a line break the whole output is used, and an
  // empty listing gives an empty name.
  std::string baseImage() {
    auto r = DockerCli({"images", "--format", "{{.Repository}}:{{.Tag}}", "kiv-sandbox/base"});
    return r.output.substr(0, r.output.find('\n'));
  }

  config::Configuration cfg;
  std::unique_ptr<EngineInterface> backend;
  std::unique_ptr<Engine> engine;
};

TEST_F(DockerSandboxTest, NegotiatesTheDaemonsVersionAndPassesTheChecks) {
  DockerClientOptions options;
  std::string why;
  // An unset variable is turned into an empty string, since building a std::string from the null
  // that getenv returns is undefined.
  ASSERT_TRUE(DockerClientOptionsFromEnv(
      [](const char *n) { return std::string(std::getenv(n) ? std::getenv(n) : ""); }, &options,
      &why));
  DockerHttpClient client(options);
  ApiRequest version;
  version.path = "/version";
  // The request comes before ClientVersion is read, because the version is agreed with the daemon.
  // The result should be the lower of the daemon's ApiVersion and kMaxDockerApiVersion, so a newer
  // daemon does not raise it above that limit.
  auto r = client.Do(Context::Background(), version);
  ASSERT_TRUE(r.ok) << r.error;
  auto report = nlohmann::json::parse(r.body);
  EXPECT_EQ(client.ClientVersion(),
            LowerApiVersion(report["ApiVersion"].get<std::string>(), kMaxDockerApiVersion));

  EXPECT_TRUE(backend->Check()) << kiv::testing::CapturedText();
}

TEST_F(DockerSandboxTest, StationContainersNetworkAndVolumesAreRemoved) {
  ASSERT_TRUE(DockerCli({"network", "create", cfg.application.networkName}).Ok());
  ASSERT_TRUE(DockerCli({"volume", "create", "--label",
                         "norvane.kiv.part-of=" + cfg.application.partOfTag, Unique("vol")})
                  .Ok());
  // Unique gives the same name for the same word throughout the test, so later checks can ask for
  // Unique("a") again instead of keeping the result.
  Run(Unique("a"));
  Run(Unique("b"), false, "norvane.kiv.run-update-ca-certs=true");
  std::string foreign = Run(Unique("foreign"), true);

  // An empty tag filters by the station label alone: two of the three running containers match and
  // the foreign one is left out. The second query adds a label that only "b" carries.
  auto running = engine->GetRunningContainersByTag("");
  ASSERT_TRUE(running.ok);
  EXPECT_EQ(running.names.size(), 2u);
  auto tagged = engine->GetRunningContainersByTag("norvane.kiv.run-update-ca-certs=true");
  EXPECT_EQ(tagged.names, std::vector<std::string>{"/" + Unique("b")});

  EXPECT_TRUE(engine->ExplicitlyStopAndRemoveAllContainers()) << kiv::testing::CapturedText();
  EXPECT_FALSE(DockerExists({"container", "inspect", Unique("a")}));
  EXPECT_FALSE(DockerExists({"container", "inspect", Unique("b")}));
  EXPECT_FALSE(DockerExists({"network", "inspect", cfg.application.networkName}));
  EXPECT_TRUE(DockerExists({"container", "inspect", foreign}));
  EXPECT_TRUE(Logged("INFO", "stopping container /" + Unique("a")));

  // The named volume is still there after the containers and the network are gone. It takes
  // DeleteAllVolumes to remove it.
  auto volumes = backend->GetVolumes(Context::Background(), "");
  EXPECT_EQ(volumes.names, std::vector<std::string>{Unique("vol")});
  EXPECT_TRUE(engine->DeleteAllVolumes());
  EXPECT_FALSE(DockerExists({"volume", "inspect", Unique("vol")}));

  // Nothing left: a second run finds nothing to do and restarts nothing.
  EXPECT_TRUE(engine->ExplicitlyStopAndRemoveAllContainers());
  EXPECT_FALSE(
      Logged("WARN", "restarting the container engine to clear the stuck station network"));
  // The engine leaves the foreign container alone, so the test has to remove it itself.
  DockerCli({"rm", "-f", foreign});
}

TEST_F(DockerSandboxTest, NamesAsListedWorkForKillAndWait) {
  ASSERT_TRUE(DockerCli({"network", "create", cfg.application.networkName}).Ok());
  Run(Unique("k"));
  auto ctx = Context::Background();
  auto listed = backend->GetRunningContainers(ctx, "");
  // The name comes back with a leading slash and is passed on in that form to the kill, wait and
  // remove calls below.
  ASSERT_EQ(listed.names, std::vector<std::string>{"/" + Unique("k")});
  // The engine refuses while a live container is attached, and a live container's endpoint is
  // never taken for the stale endpoint of a removed one.
  EXPECT_FALSE(backend->RemoveNetwork(ctx, cfg.application.networkName));
  auto attached =
      DockerCli({"network", "inspect", "--format", "{{range .Containers}}{{.Name}} {{end}}",
                 cfg.application.networkName});
  // The template prints a space after each name, so this exact text means that one container is
  // attached and that the refused removal did not disconnect it.
  EXPECT_EQ(attached.output, Unique("k") + " \n");
  EXPECT_NE(kiv::testing::CapturedText().find("has active endpoints"), std::string::npos)
      << kiv::testing::CapturedText();
  // The order matters: kill, wait until the container has stopped, remove it, and only then remove
  // the network, which was refused while the container ran.
  EXPECT_TRUE(backend->KillContainer(ctx, listed.names[0]));
  EXPECT_TRUE(backend->WaitForContainerToFinish(ctx, listed.names[0]));
  EXPECT_TRUE(backend->GetRunningContainers(ctx, "").names.empty());
  backend->RemoveContainer(ctx, listed.names[0]);
  EXPECT_TRUE(backend->GetContainers(ctx, "", true).names.empty());
  // A network that does not exist counts as removed, so a repeated cleanup does not fail.
  EXPECT_TRUE(backend->RemoveNetwork(ctx, Unique("absent-network")));
  EXPECT_TRUE(backend->RemoveNetwork(ctx, cfg.application.networkName));
  EXPECT_FALSE(DockerExists({"network", "inspect", cfg.application.networkName}));
}

TEST_F(DockerSandboxTest, PurgeDeletesOnlyUnneededImagesOfTheRegistry) {
  std::string base = baseImage();
  struct Case {
    std::string registry;
    std::vector<std::string> tags; // related ones first
    std::vector<std::string> needed;
    std::vector<std::string> deleted;
  };
  // One registry has no port and the other has one, whose colon must not be taken for the start of
  // a tag.
  const std::string r1 = "127.0.0.2/" + Unique("purge");
  const std::string r2 = "127.0.0.1:5000/" + Unique("purge");
  // In the first case api:2 stays because it is needed, and the foreign tag stays because it
  // belongs to no image of the registry, though nobody needs it. In the second nothing is needed,
  // so both registry tags go and again only the foreign one stays.
  const std::vector<Case> cases = {
      {r1,
       {r1 + "/api:1", r1 + "/api:2", Unique("foreign") + ":1"},
       {r1 + "/api:2"},
       {r1 + "/api:1"}},
      {r2,
       {r2 + "/api:1", r2 + "/redis:7", Unique("foreign") + ":2"},
       {},
       {r2 + "/api:1", r2 + "/redis:7"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.registry);
    for (const auto &t : c.tags) {
      // All tags name the same base image, so deleting one removes just that name. The last check
      // of the test confirms that the base tag is left.
      ASSERT_TRUE(DockerCli({"tag", base, t}).Ok());
    }
    EXPECT_TRUE(engine->DeleteUnusedImages(c.registry, c.needed)) << kiv::testing::CapturedText();
    for (const auto &t : c.tags) {
      bool gone = std::find(c.deleted.begin(), c.deleted.end(), t) != c.deleted.end();
      EXPECT_EQ(engine->LocalImageExists(t), !gone) << t;
    }
    sandbox::RemoveLocalImages(c.tags);
  }
  EXPECT_TRUE(engine->LocalImageExists(base));
}

TEST_F(DockerSandboxTest, PullsConcurrentlyWithTheRegistryLogin) {
  std::string why;
  ASSERT_TRUE(sandbox::EnsureTestImages(3, &why)) << why;
  std::vector<std::string> own = {sandbox::TestImage(0), sandbox::TestImage(1),
                                  sandbox::TestImage(2)};
  // Removes the local copies, so that finding the images later proves a pull.
  sandbox::RemoveLocalImages(own);

  // An empty list has nothing to pull and counts as success.
  EXPECT_TRUE(engine->PullAllImages({}));
  EXPECT_TRUE(engine->PullAllImages(own)) << kiv::testing::CapturedText();
  for (const auto &i : own) {
    EXPECT_TRUE(engine->LocalImageExists(i)) << i;
  }

  // A missing foreign image fails the run, the own images are still pulled.
  sandbox::RemoveLocalImages(own);
  auto withForeign = own;
  withForeign.push_back("docker.io/library/" + Unique("absent") + ":1");
  EXPECT_FALSE(engine->PullAllImages(withForeign));
  EXPECT_TRUE(Logged("ERROR", "foreign image " + withForeign.back() + " is not pulled"));
  for (const auto &i : own) {
    EXPECT_TRUE(engine->LocalImageExists(i)) << i;
  }

  // Wrong credentials: every pull fails with the registry's refusal.
  cfg.kiv.registryPassword = "wrong-password";
  // The image is still present locally from the pull before, so this failure also shows that a
  // local copy does not spare the request to the registry.
  EXPECT_FALSE(engine->PullAllImages({own[0]}));
  bool refused = false;
  for (const auto &line : kiv::log::Get().Captured()) {
    // Compares only the start of the line, as the text after the colon is the registry's own
    // wording.
    refused = refused || line.rfind("ERROR\tcannot download image " + own[0] + ": ", 0) == 0;
  }
  EXPECT_TRUE(refused) << kiv::testing::CapturedText();
  sandbox::RemoveLocalImages(own);
}

} // namespace
} // namespace kiv::engine
