/*
 * Checks the Docker backend without a daemon: which requests it sends, how it reads the answers,
 * and what it logs or returns on failure. HTTP calls go to a fake api and commands such as docker
 * compose and systemctl to a fake runner. Both record what they get and give prepared answers, so
 * a test sets the answers first, makes the call, then looks at the result, the records and the
 * captured log. Tests that run several steps clear the records between them where they count
 * requests.
 */
#include "app/engine/docker/backend.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "app/engine/fake_runner.h"
#include "app/engine/rest/fake_api.h"
#include "app/engine/rest/registry_auth.h"
#include "support/capture_logger.h"

namespace kiv::engine {
namespace {

using kiv::testing::Logged;
using nlohmann::json;
using testing::AnswerAll;
using testing::ExpectAllLogged;
using testing::ExpectRequests;
using testing::FakeApi;

// Wires a Docker backend to fakes. `compared` collects the version comparisons in call order, and
// `failVersion` names the components whose comparison is to fail. Both are read through a captured
// `this` at the time of the call, so a test can change them after SetUp.
class DockerTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    // Compose commands are expected to run in this directory, and the two credentials below are
    // expected in the header of a pull.
    cfg.application.installationPath = "/opt/kiv-test";
    cfg.kiv.registryUsername = "kiv-sandbox";
    cfg.kiv.registryPassword = "s3cret";
    api = std::make_shared<FakeApi>();
    docker = std::make_unique<Docker>(
        cfg, api,
        [this](const std::string &expected, const std::string &local, const std::string &name) {
          // Records the comparison before deciding it, so a failed one is in the list too. An
          // empty local version shows as two spaces in the entry.
          compared.push_back(name + " " + local + " >= " + expected);
          return !failVersion.count(name);
        });
  }

  config::Configuration cfg;
  std::shared_ptr<FakeApi> api;
  std::unique_ptr<Docker> docker;
  std::vector<std::string> compared;
  std::set<std::string> failVersion;
  testing::ScopedRunner scoped;
  Context ctx = Context::Background();
};

TEST_F(DockerTest, RequestsCarryTheOptionsTheEngineExpects) {
  // The station's label is in every container and volume listing. A caller's tag is added as a
  // second label, and Docker lists only what carries both.
  const std::string station = R"({"label":{"norvane.kiv.part-of=kiv-checkpoint":true}})";
  const std::string both =
      R"({"label":{"norvane.kiv.part-of=kiv-checkpoint":true,"norvane.kiv.run-update-ca-certs=true":true}})";
  ExpectRequests(
      *api, {
                {"running containers",
                 [&] { docker->GetRunningContainers(ctx, ""); },
                 "GET",
                 "/containers/json",
                 {{"filters", station}}},
                {"all containers with a tag",
                 [&] { docker->GetContainers(ctx, "norvane.kiv.run-update-ca-certs=true", true); },
                 "GET",
                 "/containers/json",
                 {{"all", "1"}, {"filters", both}}},
                {"volumes",
                 [&] { docker->GetVolumes(ctx, ""); },
                 "GET",
                 "/volumes",
                 {{"filters", station}}},
                {"images", [&] { docker->GetImages(ctx); }, "GET", "/images/json", {}},
                {"stop",
                 [&] { docker->StopContainer(ctx, "/kiv-api-1"); },
                 "POST",
                 "/containers/kiv-api-1/stop",
                 {{"t", "30"}}},
                {"kill",
                 [&] { docker->KillContainer(ctx, "/kiv-api-1"); },
                 "POST",
                 "/containers/kiv-api-1/kill",
                 {{"signal", "KILL"}}},
                {"wait",
                 [&] { docker->WaitForContainerToFinish(ctx, "/kiv-api-1"); },
                 "POST",
                 "/containers/kiv-api-1/wait",
                 {{"condition", "not-running"}}},
                {"remove container",
                 [&] { docker->RemoveContainer(ctx, "/kiv-api-1"); },
                 "DELETE",
                 "/containers/kiv-api-1",
                 {{"v", "1"}, {"force", "1"}}},
                {"delete volume",
                 [&] { docker->DeleteVolume(ctx, "kiv_redis"); },
                 "DELETE",
                 "/volumes/kiv_redis",
                 {{"force", "1"}}},
                {"delete image",
                 [&] { docker->DeleteImage(ctx, "127.0.0.1:5000/kiv/api:1"); },
                 "DELETE",
                 "/images/127.0.0.1:5000/kiv/api:1",
                 {{"force", "1"}}},
                {"pull",
                 [&] { docker->PullImage(ctx, "127.0.0.1:5000/kiv/api:26.8.1"); },
                 "POST",
                 "/images/create",
                 {{"fromImage", "127.0.0.1:5000/kiv/api"}, {"tag", "26.8.1"}}},
            });
}

// Docker takes registry credentials per pull, in a request header, so the backend has to send them
// itself. The value is compared with the shared helper's result, so this checks that the
// configured user and password are used, not how they are encoded.
TEST_F(DockerTest, PullSendsTheRegistryCredentials) {
  docker->PullImage(ctx, "127.0.0.2/kiv/redis:7");
  ASSERT_EQ(api->requests.size(), 1u);
  auto headers = api->requests[0].headers;
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].first, "X-Registry-Auth");
  EXPECT_EQ(headers[0].second, RegistryAuthHeader("kiv-sandbox", "s3cret"));
}

// Docker answers a pull with success as soon as the stream starts, so a later failure shows only
// as an error line in the body. Reading the status alone would report a missing image as pulled.
TEST_F(DockerTest, PullReturnsTheFirstErrorOfTheStream) {
  struct Case {
    const char *name;
    ApiResponse answer;
    std::optional<std::string> want;
  };
  // No value means success. Lines may end in either style. When a stream has several errors the
  // first is returned, so "manifest unknown" wins over "second", and a refused request returns the
  // engine's text.
  const Case cases[] = {
      {"clean",
       FakeApi::Ok("{\"status\":\"Pulling fs layer\",\"id\":\"a\"}\r\n"
                   "{\"status\":\"Status: Downloaded newer image for x:1\"}\r\n"),
       std::nullopt},
      {"error in stream",
       FakeApi::Ok("{\"status\":\"Pulling\"}\n{\"errorDetail\":{\"message\":\"manifest unknown\"},"
                   "\"error\":\"manifest unknown\"}\n{\"error\":\"second\"}\n"),
       "manifest unknown"},
      {"refused request", FakeApi::Fail(401, "Error response from daemon: unauthorized"),
       "Error response from daemon: unauthorized"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    api->answers["POST /images/create"] = c.answer;
    EXPECT_EQ(docker->PullImage(ctx, "127.0.0.2/kiv/x:1"), c.want);
  }
  // PullImage logs nothing, even on failure. The caller gets the text and has to report it.
  EXPECT_TRUE(kiv::log::Get().Captured().empty()) << kiv::testing::CapturedText();
}

TEST_F(DockerTest, ListingsReturnNamesAsTheEngineListsThem) {
  // A container counts once, under its first name, so "/alias" is dropped. Entries with an empty
  // or missing Names list are skipped instead of failing the listing.
  api->answers["GET /containers/json"] = FakeApi::Ok(
      R"([{"Names":["/kiv-redis-1","/alias"]},{"Names":[]},{"Id":"x"},{"Names":["/kiv-api-1"]}])");
  api->answers["GET /images/json"] = FakeApi::Ok(
      R"([{"RepoTags":["a:1","a:latest"]},{"RepoTags":null},{"RepoTags":["<none>:<none>"]},{"RepoTags":["b:2"]}])");
  api->answers["GET /volumes"] =
      FakeApi::Ok(R"({"Volumes":[{"Name":"kiv_redis"},{"Name":"kiv_logs"}]})");
  auto containers = docker->GetContainers(ctx, "", true);
  EXPECT_TRUE(containers.ok);
  EXPECT_EQ(containers.names, (std::vector<std::string>{"/kiv-redis-1", "/kiv-api-1"}));
  auto images = docker->GetImages(ctx);
  EXPECT_EQ(images.names, (std::vector<std::string>{"a:1", "a:latest", "b:2"}));
  auto volumes = docker->GetVolumes(ctx, "");
  EXPECT_EQ(volumes.names, (std::vector<std::string>{"kiv_redis", "kiv_logs"}));

  // Docker may send null instead of an empty array when there are no volumes. That is a successful
  // listing without names, not an error.
  api->answers["GET /volumes"] = FakeApi::Ok(R"({"Volumes":null})");
  volumes = docker->GetVolumes(ctx, "");
  EXPECT_TRUE(volumes.ok);
  EXPECT_TRUE(volumes.names.empty());
}

TEST_F(DockerTest, FailedCallsLogTheEngineText) {
  // The same failure answers every call, so each line below differs only in what the backend puts
  // before the engine's text.
  AnswerAll(*api,
            {"GET /containers/json", "GET /images/json", "GET /volumes", "DELETE /volumes/v",
             "DELETE /images/i:1", "POST /containers/c/stop", "POST /containers/c/kill",
             "DELETE /containers/c", "POST /containers/c/wait", "GET /networks"},
            FakeApi::Fail(500, "Error response from daemon: boom"));
  EXPECT_FALSE(docker->GetContainers(ctx, "", false).ok);
  EXPECT_FALSE(docker->GetImages(ctx).ok);
  EXPECT_FALSE(docker->GetVolumes(ctx, "").ok);
  EXPECT_FALSE(docker->DeleteVolume(ctx, "v"));
  EXPECT_FALSE(docker->DeleteImage(ctx, "i:1"));
  EXPECT_FALSE(docker->StopContainer(ctx, "c"));
  EXPECT_FALSE(docker->KillContainer(ctx, "c"));
  // A failed removal of a container is logged as information only, unlike the other failures here,
  // and no result is checked.
  docker->RemoveContainer(ctx, "c");
  EXPECT_FALSE(docker->WaitForContainerToFinish(ctx, "c"));
  // The network removal already fails at its first step, listing the networks, and reports that
  // instead of going on as if the network were absent.
  EXPECT_FALSE(docker->RemoveNetwork(ctx, "kiv-checkpoint"));
  // "killing container c" is logged as an error on top of the failure that follows it, so a kill
  // leaves a trace at that level besides its outcome.
  ExpectAllLogged({
      {"ERROR", "cannot get list of containers: Error response from daemon: boom"},
      {"ERROR", "cannot get list of images: Error response from daemon: boom"},
      {"ERROR", "cannot get list of volumes: Error response from daemon: boom"},
      {"ERROR", "cannot delete volume v: Error response from daemon: boom"},
      {"ERROR", "cannot delete image i:1: Error response from daemon: boom"},
      {"ERROR", "cannot stop container c: Error response from daemon: boom"},
      {"ERROR", "killing container c"},
      {"ERROR", "cannot kill container c: Error response from daemon: boom"},
      {"INFO", "cannot remove container c: Error response from daemon: boom"},
      {"ERROR", "container c did not stop: Error response from daemon: boom"},
      {"ERROR", "cannot list networks: Error response from daemon: boom"},
  });
}

TEST_F(DockerTest, WaitThatOutlivesTheContextTimesOut) {
  ApiResponse ended;
  // This flag, not the error text, marks a wait that ran out of time. The message then speaks of a
  // timeout and leaves out the raw error.
  ended.contextEnded = true;
  ended.error = "context deadline exceeded";
  api->answers["POST /containers/c/wait"] = ended;
  EXPECT_FALSE(docker->WaitForContainerToFinish(ctx, "c"));
  EXPECT_TRUE(Logged("ERROR", "timed out waiting for container c to stop"));

  // A nonzero exit status still counts as success: the wait tells whether the container has
  // stopped, not how it ended.
  api->answers["POST /containers/c/wait"] = FakeApi::Ok(R"({"StatusCode":137})");
  EXPECT_TRUE(docker->WaitForContainerToFinish(ctx, "c"));
  EXPECT_TRUE(Logged("DEBUG", "container c is not running"));
}

// Docker's name filter also matches parts of names, so a listing for kiv-checkpoint can hold
// kiv-checkpoint-old. The backend has to compare the names itself before it deletes.
TEST_F(DockerTest, NetworkIsRemovedOnlyWhenOneOfExactlyThatNameExists) {
  struct Case {
    const char *name;
    std::string listed;
    ApiResponse removal;
    bool want;
    bool removed;
  };
  // `want` is the result and `removed` tells whether a DELETE is sent. They differ for an absent
  // network, which is a success without a DELETE, and for a refused removal, which sends one and
  // fails.
  const Case cases[] = {
      {"absent", "[]", FakeApi::Ok(""), true, false},
      {"only a longer name", R"([{"Name":"kiv-checkpoint-old"}])", FakeApi::Ok(""), true, false},
      {"present", R"([{"Name":"kiv-checkpoint-old"},{"Name":"kiv-checkpoint"}])", FakeApi::Ok(""),
       true, true},
      {"removal refused", R"([{"Name":"kiv-checkpoint"}])",
       FakeApi::Fail(500, "Error response from daemon: device or resource busy"), false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty record, so the count is one for the listing alone and two for
    // the listing and the removal.
    api->requests.clear();
    api->answers["GET /networks"] = FakeApi::Ok(c.listed);
    api->answers["DELETE /networks/kiv-checkpoint"] = c.removal;
    EXPECT_EQ(docker->RemoveNetwork(ctx, "kiv-checkpoint"), c.want);
    EXPECT_EQ(api->requests.size(), c.removed ? 2u : 1u);
    EXPECT_EQ(api->Query(0, "filters"), R"({"name":{"kiv-checkpoint":true}})");
  }
  EXPECT_TRUE(Logged("WARN",
                     "cannot remove network kiv-checkpoint: Error response from daemon: device "
                     "or resource busy"));
}

// A network can keep an endpoint whose container no longer exists, and Docker then refuses to
// remove it. The backend may force off only such endpoints: disconnecting a live container would
// cut it from its network just to get the removal through.
TEST_F(DockerTest, NetworkWithStaleEndpointsIsRemovedAfterReleasingOnlyThoseOfRemovedContainers) {
  const std::string refused = "Error response from daemon: error while removing network: network "
                              "kiv-checkpoint has active endpoints";
  struct Case {
    const char *name;
    std::vector<ApiResponse> removals; // answers to the removals, in order
    std::string endpoints;             // the network's "Containers" member
    std::vector<std::string> released; // the disconnect requests' bodies
    bool want;
  };
  // The two endpoints differ in what the inspection answers below say. kiv-api is found and its id
  // "a1" equals the endpoint's key, so it is live, while kiv-redis gets a 404, so its container is
  // gone.
  const std::string live = R"("a1":{"Name":"kiv-api"})";
  const std::string stale = R"("ep-9f":{"Name":"kiv-redis"})";
  // In the first case the removal is refused, kiv-redis alone is released and the second removal
  // succeeds. With only a live endpoint, or with null for the endpoints, nothing is released and
  // the removal is not tried again.
  const Case cases[] = {
      {"a removed container's endpoint is released, then the network goes",
       {FakeApi::Fail(403, refused), FakeApi::Ok("")},
       "{" + live + "," + stale + "}",
       {R"({"Container":"kiv-redis","Force":true})"},
       true},
      {"only live containers: nothing is released and the refusal stands",
       {FakeApi::Fail(403, refused)},
       "{" + live + "}",
       {},
       false},
      {"released, but the engine still refuses",
       {FakeApi::Fail(403, refused), FakeApi::Fail(403, refused)},
       "{" + stale + "}",
       {R"({"Container":"kiv-redis","Force":true})"},
       false},
      {"a network without endpoints listed", {FakeApi::Fail(403, refused)}, "null", {}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    api->requests.clear();
    api->firstAnswers.clear();
    api->answers["GET /networks"] = FakeApi::Ok(R"([{"Name":"kiv-checkpoint"}])");
    // These answers are used up in order before the general one below applies. A removal beyond
    // the expected number would therefore get "asked once too often" and also show in the count.
    api->firstAnswers["DELETE /networks/kiv-checkpoint"] = c.removals;
    api->answers["DELETE /networks/kiv-checkpoint"] = FakeApi::Fail(500, "asked once too often");
    api->answers["GET /networks/kiv-checkpoint"] =
        FakeApi::Ok(R"({"Name":"kiv-checkpoint","Containers":)" + c.endpoints + "}");
    api->answers["GET /containers/kiv-api/json"] = FakeApi::Ok(R"({"Id":"a1"})");
    api->answers["GET /containers/kiv-redis/json"] = FakeApi::Fail(404, "No such container");
    EXPECT_EQ(docker->RemoveNetwork(ctx, "kiv-checkpoint"), c.want);
    std::vector<std::string> released;
    size_t removals = 0;
    // Sorts the recorded requests: a POST must be a disconnect and its body is kept, and each
    // DELETE adds one to the removals. Listings and inspections are ignored, so their number is
    // free to change.
    for (const auto &r : api->requests) {
      if (r.method == "POST") {
        EXPECT_EQ(r.path, "/networks/kiv-checkpoint/disconnect");
        released.push_back(r.body);
      }
      removals += r.method == "DELETE";
    }
    EXPECT_EQ(released, c.released);
    // The prepared answers double as the expected count: two removals where an endpoint was
    // released, one where none was.
    EXPECT_EQ(removals, c.removals.size());
  }
  EXPECT_TRUE(Logged("INFO", "released the stale endpoint of removed container kiv-redis from "
                             "network kiv-checkpoint"));
}

// A container with a restart policy could come back up while the station is being taken down, so
// the policies are switched off as part of it.
TEST_F(DockerTest, ComposeDownDisablesRestartPoliciesFirst) {
  api->answers["GET /containers/json"] = FakeApi::Ok(R"([{"Names":["/a"]},{"Names":["/b"]}])");
  // The first container fails to update. The backend should warn, go on with the second and still
  // run compose down with a successful result.
  api->answers["POST /containers/a/update"] =
      FakeApi::Fail(404, "Error response from daemon: gone");
  EXPECT_TRUE(docker->RunComposeDown(ctx));
  // One listing and one update for each of the two containers. The listing asks for all of them,
  // so stopped containers are covered too.
  ASSERT_EQ(api->requests.size(), 3u);
  EXPECT_EQ(api->Query(0, "all"), "1");
  // Both sides are parsed, so the order of keys and the spacing in the body do not matter.
  EXPECT_EQ(json::parse(api->requests[2].body),
            json::parse(R"({"RestartPolicy":{"Name":"no","MaximumRetryCount":0}})"));
  EXPECT_EQ(api->requests[2].path, "/containers/b/update");
  EXPECT_TRUE(Logged("WARN", "cannot disable restart policy for container /a: Error response from "
                             "daemon: gone"));
  ASSERT_EQ(scoped.runner.requests.size(), 1u);
  // The -v flag makes compose remove the volumes of the project as well.
  EXPECT_EQ(scoped.runner.Lines()[0], "docker compose down -v");
  EXPECT_EQ(scoped.runner.requests[0].workingDirectory, "/opt/kiv-test");
}

TEST_F(DockerTest, ComposeRunsUseTheCallersDeadlineAndReportOutput) {
  // The two failures differ in weight: a failed start is logged as an error and a failed shutdown
  // as a warning, though both return false.
  scoped.runner.answers["docker compose up -d"] = testing::FakeRunner::Exit(1, "", "no such image");
  scoped.runner.answers["docker compose down -v"] = testing::FakeRunner::Exit(2, "x", "y");
  auto bounded = Context::WithTimeout(std::chrono::minutes(20));
  EXPECT_FALSE(docker->RunComposeUp(bounded));
  EXPECT_FALSE(docker->RunComposeDown(bounded));
  ASSERT_EQ(scoped.runner.requests.size(), 2u);
  // The limit handed to the command is the time left in the context, so it is just under 20
  // minutes. The range of 19 to 20 leaves room for the time the test itself takes.
  for (const auto &r : scoped.runner.requests) {
    EXPECT_GT(r.deadline.count(), std::chrono::milliseconds(std::chrono::minutes(19)).count());
    EXPECT_LE(r.deadline.count(), std::chrono::milliseconds(std::chrono::minutes(20)).count());
  }
  EXPECT_TRUE(Logged("ERROR", "docker compose up failed: exit status 1"));
  EXPECT_TRUE(Logged("ERROR", "docker compose output: no such image"));
  EXPECT_TRUE(Logged("WARN", "docker compose down failed: exit status 2"));
  // Standard output and error output are joined without a separator, so "x" and "y" are logged as
  // "xy".
  EXPECT_TRUE(Logged("WARN", "docker compose output: xy"));

  // An ended context still bounds the child instead of lifting the limit.
  scoped.runner.requests.clear();
  auto ended = Context::Background();
  ended.Cancel();
  docker->RunComposeUp(ended);
  EXPECT_GT(scoped.runner.requests.at(0).deadline.count(), 0);
}

TEST_F(DockerTest, RestartReloadsThenRestarts) {
  EXPECT_TRUE(docker->Restart(ctx));
  // The unit files are reloaded before the restart, so that systemd starts the service from their
  // current state.
  EXPECT_EQ(scoped.runner.Lines(),
            (std::vector<std::string>{"systemctl daemon-reload", "systemctl restart docker"}));

  scoped.runner.requests.clear();
  scoped.runner.answers["systemctl daemon-reload"] = testing::FakeRunner::Exit(1, "", "no bus");
  EXPECT_FALSE(docker->Restart(ctx));
  // A failed reload ends the call: the single recorded command shows that docker is not restarted
  // afterwards.
  EXPECT_EQ(scoped.runner.requests.size(), 1u);
  EXPECT_TRUE(Logged("ERROR", "failed reloading systemctl: exit status 1\nno bus"));

  // Removes the failing reload answer. The reload succeeds again and the call gets as far as the
  // restart.
  scoped.runner.answers.clear();
  scoped.runner.answers["systemctl restart docker"] = testing::FakeRunner::Exit(3, "failed", "");
  EXPECT_FALSE(docker->Restart(ctx));
  // The message holds the exit status and then, on a new line, what the command printed. Here that
  // text came from standard output, in the reload case from error output.
  EXPECT_TRUE(Logged("ERROR", "failed restarting docker: exit status 3\nfailed"));
}

TEST_F(DockerTest, CheckComparesEveryVersionInOrder) {
  api->answers["GET /version"] = FakeApi::Ok(
      R"({"Components":[{"Name":"Engine","Version":"20.10.24+dfsg1"},{"Name":"containerd","Version":"1.6.20~ds1"}]})");
  // The line ending has to be trimmed and the error output left out, or the compared version would
  // not be exactly 2.24.6.
  scoped.runner.answers["docker compose version --short"] =
      testing::FakeRunner::Exit(0, "2.24.6\r\n", "warn");
  EXPECT_TRUE(docker->Check());
  // The entries follow the order of the checks: client, engine, containerd, then compose. The
  // distribution's suffixes such as +dfsg1 reach the comparer unchanged, which has to cope with
  // them.
  EXPECT_EQ(compared, (std::vector<std::string>{
                          "docker client 1.41 >= 1.41", "docker engine 20.10.24+dfsg1 >= 20.10.17",
                          "containerd 1.6.20~ds1 >= 1.6.6", "docker compose 2.24.6 >= 2.0"}));
  // The plugin is first run without arguments to see whether it is there, and only then asked for
  // its version.
  EXPECT_EQ(scoped.runner.Lines(),
            (std::vector<std::string>{"docker compose", "docker compose version --short"}));
}

TEST_F(DockerTest, CheckStopsAtTheFirstFailure) {
  api->answers["GET /version"] =
      FakeApi::Ok(R"({"Components":[{"Name":"Engine","Version":"20.10.24"}]})");
  // No containerd component: the comparison gets an empty local version.
  failVersion = {"containerd"};
  EXPECT_FALSE(docker->Check());
  // The missing component is not skipped but compared as an empty version, so the comparer decides
  // about it.
  EXPECT_EQ(compared.back(), "containerd  >= 1.6.6");
  // No command has run, so the compose checks are not reached once an earlier comparison fails.
  EXPECT_TRUE(scoped.runner.requests.empty());

  compared.clear();
  // With no failing component left, the empty containerd version passes too and the check goes on
  // to the compose plugin.
  failVersion.clear();
  scoped.runner.answers["docker compose"] =
      testing::FakeRunner::Exit(1, "", "'compose' is not a docker command");
  EXPECT_FALSE(docker->Check());
  EXPECT_TRUE(Logged("ERROR", "docker compose plugin is not installed: exit status 1"));

  // Dropping the plugin's failure lets the first compose command succeed, so this failure comes
  // from the version query and has its own message.
  scoped.runner.answers.clear();
  scoped.runner.answers["docker compose version --short"] =
      testing::FakeRunner::Exit(125, "", "unknown flag");
  EXPECT_FALSE(docker->Check());
  EXPECT_TRUE(Logged("ERROR", "cannot check the docker compose version: exit status 125"));

  // An unreachable daemon is reported with the text of the failed request, so the socket address
  // reaches the log.
  api->answers["GET /version"] =
      FakeApi::Fail(0, "cannot connect to the docker daemon at "
                       "unix:///var/run/docker.sock: Connection refused");
  EXPECT_FALSE(docker->Check());
  EXPECT_TRUE(Logged("ERROR",
                     "cannot connect to the docker API and read the version: cannot connect "
                     "to the docker daemon at unix:///var/run/docker.sock: Connection refused"));
}

// The answer has three states: yes, no, and no value when the version cannot be learned. A caller
// must not take the last one for a plain no.
TEST_F(DockerTest, Ipv6SubnetsOfItsOwnFromDocker27On) {
  struct Case {
    const char *what;
    ApiResponse version;
    std::optional<bool> gives;
    const char *error; // nullptr: none
  };
  auto engine = [](const std::string &v) {
    return FakeApi::Ok(R"({"Components":[{"Name":"Engine","Version":")" + v + R"("}]})");
  };
  // The major version decides: 26.1.5 gives false and 27.0.1 gives true. The suffix in
  // 20.10.24+dfsg1 does not make a version unreadable, while "unknown" does and is logged as an
  // error.
  const Case cases[] = {
      {"Debian's 20.10", engine("20.10.24+dfsg1"), false, nullptr},
      {"the last before", engine("26.1.5"), false, nullptr},
      {"27.0", engine("27.0.1"), true, nullptr},
      {"newer", engine("28.2.2"), true, nullptr},
      {"unreadable version", engine("unknown"), std::nullopt,
       "cannot read the docker engine version unknown: "},
      {"engine away", FakeApi::Fail(0, "Connection refused"), std::nullopt,
       "cannot connect to the docker API and read the version: Connection refused"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the captured log, so an error left by an earlier case cannot satisfy the search
    // below.
    kiv::log::Get().ClearCaptured();
    api->answers["GET /version"] = c.version;
    EXPECT_EQ(docker->GivesIpv6Subnets(ctx), c.gives);
    if (c.error != nullptr) {
      // Searches for the level and the start of the message, because the text after the last colon
      // may vary. Cases without an expected error skip this check.
      EXPECT_NE(kiv::testing::CapturedText().find(std::string("ERROR\t") + c.error),
                std::string::npos)
          << kiv::testing::CapturedText();
    }
  }
}

} // namespace
} // namespace kiv::engine
