/*
 * Exercises the Podman backend against a fake HTTP API and a fake command runner, so that
 * requests, command lines and log output can be checked without a Podman service. A test stores
 * canned answers under "METHOD path" or under a whole command line, calls the backend, then reads
 * back the recorded requests, commands and captured log. The logger is shared by the whole
 * process, so loops that look for a message per case clear it first. Two tests outside the fixture
 * go further down: one runs a real script under a deadline, the other loads the backend through a
 * Unix socket.
 */
#include "app/engine/podman/backend.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/engine/fake_runner.h"
#include "app/engine/rest/fake_api.h"
#include "app/engine/rest/fake_daemon.h"
#include "app/engine/rest/registry_auth.h"
#include "app/text/versions.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::engine {
namespace {

using kiv::testing::Logged;
using nlohmann::json;
using testing::AnswerAll;
using testing::ExpectAllLogged;
using testing::ExpectRequests;
using testing::FakeApi;
using testing::FakeRunner;

// Holds the fakes that the backend under test is wired to. The configuration, the API fake and the
// comparison log stay reachable from the test body, so a test can change them after the backend is
// built and see the effect on the next call.
class PodmanTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    cfg.application.installationPath = "/opt/kiv-test";
    cfg.kiv.registryUsername = "kiv-sandbox";
    cfg.kiv.registryPassword = "s3cret";
    api = std::make_shared<FakeApi>();
    api->version = "5.4.2";
    // Four CPUs fix the expected compose command lines further down: the limit is twice the CPUs,
    // hence "podman-compose --parallel 8".
    podman = Make(4);
  }

  // The comparison callback accepts every version and only records what it was asked, so tests
  // using it get past the version gate whatever the canned report says. Tests of the gate itself
  // build a backend with text::CompareVersions instead.
  std::unique_ptr<Podman> Make(int64_t cpus) {
    return std::make_unique<Podman>(
        cfg, api,
        [this](const std::string &expected, const std::string &local, const std::string &name) {
          // The callback receives the minimum first and the found version second, but the entry is
          // written the other way round, for example "podman api 5.4.2 >= 5.2.1".
          compared.push_back(name + " " + local + " >= " + expected);
          return true;
        },
        cpus);
  }

  config::Configuration cfg;
  // Shared with the backend, so answers set here after construction apply to its next request.
  std::shared_ptr<FakeApi> api;
  std::unique_ptr<Podman> podman;
  std::vector<std::string> compared;
  // Stands in for the process runner during the test. Answers are looked up by the full command
  // line, so a changed flag in the backend also misses the canned answer.
  testing::ScopedRunner scoped;
  Context ctx = Context::Background();
};

// Each entry pairs a call with the method, path and query it must produce. Filters travel as one
// JSON object in the query. An extra tag is appended to the fixed part-of label instead of
// replacing it, so a listing by tag stays limited to this station's containers.
TEST_F(PodmanTest, RequestsCarryTheOptionsTheServiceExpects) {
  const std::string station = R"({"label":["norvane.kiv.part-of=kiv-checkpoint"]})";
  const std::string both =
      R"({"label":["norvane.kiv.part-of=kiv-checkpoint","norvane.kiv.run-update-ca-trust=true"]})";
  ExpectRequests(
      *api, {
                {"running containers",
                 [&] { podman->GetRunningContainers(ctx, ""); },
                 "GET",
                 "/containers/json",
                 {{"all", "false"}, {"filters", station}}},
                {"all containers with a tag",
                 [&] { podman->GetContainers(ctx, "norvane.kiv.run-update-ca-trust=true", true); },
                 "GET",
                 "/containers/json",
                 {{"all", "true"}, {"filters", both}}},
                {"volumes",
                 [&] { podman->GetVolumes(ctx, ""); },
                 "GET",
                 "/volumes/json",
                 {{"filters", station}}},
                {"images", [&] { podman->GetImages(ctx); }, "GET", "/images/json", {}},
                {"stop",
                 [&] { podman->StopContainer(ctx, "kiv_api_1"); },
                 "POST",
                 "/containers/kiv_api_1/stop",
                 {{"timeout", "30"}}},
                {"kill",
                 [&] { podman->KillContainer(ctx, "kiv_api_1"); },
                 "POST",
                 "/containers/kiv_api_1/kill",
                 {{"signal", "KILL"}}},
                {"wait",
                 [&] { podman->WaitForContainerToFinish(ctx, "kiv_api_1"); },
                 "POST",
                 "/containers/kiv_api_1/wait",
                 {{"condition", "exited"}, {"interval", "1s"}}},
                {"remove container",
                 [&] { podman->RemoveContainer(ctx, "kiv_api_1"); },
                 "DELETE",
                 "/containers/kiv_api_1",
                 {{"force", "true"}, {"v", "true"}, {"depend", "true"}, {"timeout", "0"}}},
                {"delete volume",
                 [&] { podman->DeleteVolume(ctx, "kiv_redis"); },
                 "DELETE",
                 "/volumes/kiv_redis",
                 {{"force", "true"}}},
                {"delete image",
                 [&] { podman->DeleteImage(ctx, "127.0.0.2/kiv/api:1"); },
                 "DELETE",
                 "/images/remove",
                 {{"images", "127.0.0.2/kiv/api:1"}, {"force", "true"}}},
                {"pull",
                 [&] { podman->PullImage(ctx, "127.0.0.2/kiv/api:26.8.1"); },
                 "POST",
                 "/images/pull",
                 {{"reference", "127.0.0.2/kiv/api:26.8.1"}, {"quiet", "true"}}},
            });
}

// The second pull uses the same backend after the credentials were cleared in cfg and must send no
// header. The backend therefore has to read the configuration at call time; a copy taken in the
// constructor would still send the old login.
TEST_F(PodmanTest, PullCarriesTheLoginOnlyWhenAUserIsConfigured) {
  podman->PullImage(ctx, "127.0.0.2/kiv/redis:7");
  ASSERT_EQ(api->requests.size(), 1u);
  EXPECT_EQ(api->requests[0].headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"X-Registry-Auth", RegistryAuthHeader("kiv-sandbox", "s3cret")}}));

  cfg.kiv.registryUsername.clear();
  cfg.kiv.registryPassword.clear();
  podman->PullImage(ctx, "127.0.0.2/kiv/redis:7");
  EXPECT_TRUE(api->requests.at(1).headers.empty());
}

// PullImage returns nullopt on success and otherwise the error text, unprefixed. The service can
// answer 200 and still report a failed pull in an "error" field, so the status alone does not
// decide the result.
TEST_F(PodmanTest, PullReturnsTheServicesFailure) {
  struct Case {
    const char *name;
    ApiResponse answer;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"pulled", FakeApi::Ok(R"({"images":["a4b5"],"id":"a4b5"})"), std::nullopt},
      {"refused login",
       FakeApi::Ok(R"({"error":"reading manifest 1 in 127.0.0.2/kiv/x: authentication required"})"),
       "reading manifest 1 in 127.0.0.2/kiv/x: authentication required"},
      {"service refused", FakeApi::Fail(500, "Error response from daemon: no space"),
       "Error response from daemon: no space"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    api->answers["POST /images/pull"] = c.answer;
    EXPECT_EQ(podman->PullImage(ctx, "127.0.0.2/kiv/x:1"), c.want);
  }
  // A pull logs nothing itself, even when it fails; reporting the returned text is left to the
  // caller.
  EXPECT_TRUE(kiv::log::Get().Captured().empty()) << kiv::testing::CapturedText();
}

// A container contributes only its first name, so "alias" is dropped, and one without names is
// skipped. An image contributes all its tags, and a null tag list, as untagged images have, counts
// as none.
TEST_F(PodmanTest, ListingsReturnTheServicesNames) {
  api->answers["GET /containers/json"] =
      FakeApi::Ok(R"([{"Names":["kiv_redis_1","alias"]},{"Names":[]},{"Names":["kiv_api_1"]}])");
  api->answers["GET /images/json"] =
      FakeApi::Ok(R"([{"RepoTags":["a:1","a:latest"]},{"RepoTags":null},{"RepoTags":["b:2"]}])");
  api->answers["GET /volumes/json"] = FakeApi::Ok(R"([{"Name":"kiv_redis"},{"Name":"kiv_logs"}])");
  EXPECT_EQ(podman->GetContainers(ctx, "", true).names,
            (std::vector<std::string>{"kiv_redis_1", "kiv_api_1"}));
  EXPECT_EQ(podman->GetImages(ctx).names, (std::vector<std::string>{"a:1", "a:latest", "b:2"}));
  EXPECT_EQ(podman->GetVolumes(ctx, "").names, (std::vector<std::string>{"kiv_redis", "kiv_logs"}));

  // libpod answers an empty listing with an empty list; anything else is not a listing.
  api->answers["GET /volumes/json"] = FakeApi::Ok("[]");
  auto none = podman->GetVolumes(ctx, "");
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.names.empty());
  api->answers["GET /volumes/json"] = FakeApi::Ok(R"({"Volumes":[]})");
  // An object instead of an array makes the listing fail instead of passing for an empty one.
  // Callers can thus tell "no volumes" from "could not find out" by the ok flag.
  EXPECT_FALSE(podman->GetVolumes(ctx, "").ok);
  EXPECT_TRUE(Logged("ERROR", "cannot get list of volumes: unexpected answer"));
}

// All endpoints refuse with the same text, so the expected lines differ only in level and prefix.
// A failed container removal is logged at INFO while the others report an ERROR. Waiting writes
// two lines, one when it starts and one when it fails. The network call already fails at the
// existence check, so its message speaks of existence and not of removal.
TEST_F(PodmanTest, FailedCallsLogTheServicesText) {
  AnswerAll(*api,
            {"GET /containers/json", "GET /images/json", "GET /volumes/json", "DELETE /volumes/v",
             "POST /containers/c/stop", "POST /containers/c/kill", "DELETE /containers/c",
             "POST /containers/c/wait", "GET /networks/n/exists", "DELETE /images/remove"},
            FakeApi::Fail(500, "Error response from daemon: boom"));
  EXPECT_FALSE(podman->GetContainers(ctx, "", false).ok);
  EXPECT_FALSE(podman->GetImages(ctx).ok);
  EXPECT_FALSE(podman->GetVolumes(ctx, "").ok);
  EXPECT_FALSE(podman->DeleteVolume(ctx, "v"));
  EXPECT_FALSE(podman->StopContainer(ctx, "c"));
  EXPECT_FALSE(podman->KillContainer(ctx, "c"));
  podman->RemoveContainer(ctx, "c");
  EXPECT_FALSE(podman->WaitForContainerToFinish(ctx, "c"));
  EXPECT_FALSE(podman->RemoveNetwork(ctx, "n"));
  EXPECT_FALSE(podman->DeleteImage(ctx, "i:1"));
  ExpectAllLogged({
      {"ERROR", "cannot get list of containers: Error response from daemon: boom"},
      {"ERROR", "cannot get list of images: Error response from daemon: boom"},
      {"ERROR", "cannot get list of volumes: Error response from daemon: boom"},
      {"ERROR", "cannot delete volume v: Error response from daemon: boom"},
      {"ERROR", "cannot stop container c: Error response from daemon: boom"},
      {"ERROR", "cannot kill container c: Error response from daemon: boom"},
      {"INFO", "cannot remove container c: Error response from daemon: boom"},
      {"ERROR", "waiting for container c to stop"},
      {"INFO", "container c not stopped properly: Error response from daemon: boom"},
      {"ERROR", "cannot check network n existence: Error response from daemon: boom"},
      {"ERROR", "cannot delete image i:1: Error response from daemon: boom"},
  });
  // Unlike Docker's, the kill itself announces nothing.
  EXPECT_FALSE(Logged("ERROR", "killing container c"));
}

// The report in the body decides, not only the HTTP status. A 200 with a non-empty "Errors" list
// is a failure, and a refusal that carries such a list is logged with its first entry instead of
// the general status text.
TEST_F(PodmanTest, ImageRemovalFailsOnTheFirstReportedError) {
  struct Case {
    const char *name;
    ApiResponse answer;
    bool ok;
    const char *error;
  };
  auto refusedWithReport = FakeApi::Fail(404, "Error response from daemon: status 404");
  // The generic text "status 404" stays in the answer next to the report, so the case proves that
  // the more specific message from the body wins.
  refusedWithReport.body = R"({"Errors":["i:1: image not known"],"ExitCode":1})";
  const Case cases[] = {
      {"removed", FakeApi::Ok(R"({"Deleted":["a4b5"],"Untagged":["i:1"],"ExitCode":0})"), true,
       nullptr},
      {"errors in a success", FakeApi::Ok(R"({"ExitCode":1,"Errors":["first","second"]})"), false,
       "cannot delete image i:1: first"},
      {"errors in a refusal", refusedWithReport, false,
       "cannot delete image i:1: i:1: image not known"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::log::Get().ClearCaptured();
    api->answers["DELETE /images/remove"] = c.answer;
    EXPECT_EQ(podman->DeleteImage(ctx, "i:1"), c.ok);
    if (c.error) {
      EXPECT_TRUE(Logged("ERROR", c.error)) << kiv::testing::CapturedText();
    }
  }
}

// Removal asks first whether the network exists and sends the DELETE only if it does. An absent
// network counts as success, which makes the call repeatable.
TEST_F(PodmanTest, NetworkIsRemovedOnlyWhenItExists) {
  struct Case {
    const char *name;
    ApiResponse exists;
    ApiResponse removal;
    bool want;
    // Whether a DELETE is expected after the existence check: two recorded requests if so, one if
    // not.
    bool removed;
  };
  auto absent = FakeApi::Fail(404, "Error response from daemon: network not found");
  auto present = FakeApi::Ok("");
  // The existence endpoint answers 204 without a body, so any success status has to count as
  // "present", not just 200.
  present.status = 204;
  const Case cases[] = {
      {"absent", absent, FakeApi::Ok(""), true, false},
      {"present", present, FakeApi::Ok(""), true, true},
      {"removal refused", present,
       FakeApi::Fail(500, "Error response from daemon: network is in use"), false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    api->requests.clear();
    api->answers["GET /networks/kiv-checkpoint/exists"] = c.exists;
    api->answers["DELETE /networks/kiv-checkpoint"] = c.removal;
    EXPECT_EQ(podman->RemoveNetwork(ctx, "kiv-checkpoint"), c.want);
    EXPECT_EQ(api->requests.size(), c.removed ? 2u : 1u);
  }
  // A refused removal is a warning, although the call returns false; a failed existence check is
  // logged as an error.
  EXPECT_TRUE(Logged("WARN", "cannot remove network kiv-checkpoint: Error response from daemon: "
                             "network is in use"));
}

// The limit is a plain doubling without a cap in the tested range: 1 gives "2", 4 gives "8" and 16
// gives "32". The fixture's backend is not used here because the CPU count is fixed when a backend
// is built.
TEST_F(PodmanTest, ComposeRunsPassTwiceTheCpusInTheInstallationDirectory) {
  struct Case {
    int64_t cpus;
    std::string parallel;
  };
  const Case cases[] = {{1, "2"}, {4, "8"}, {16, "32"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cpus);
    EXPECT_EQ(ComposeParallelLimit(c.cpus), c.parallel);
    scoped.runner.requests.clear();
    auto backend = Make(c.cpus);
    EXPECT_TRUE(backend->RunComposeUp(ctx));
    EXPECT_TRUE(backend->RunComposeDown(ctx));
    EXPECT_EQ(scoped.runner.Lines(),
              (std::vector<std::string>{"podman-compose --parallel " + c.parallel + " up -d",
                                        "podman-compose --parallel " + c.parallel + " down"}));
    for (const auto &r : scoped.runner.requests) {
      // The compose command lines name no project file, so the working directory is what ties a
      // run to the installation.
      EXPECT_EQ(r.workingDirectory, "/opt/kiv-test");
    }
  }
}

// Before the down command, the backend lists the containers and sends each one an update that sets
// its restart policy to "no". The first update fails here on purpose: the second container must
// still be updated, the down must still run, and the result must still be true.
TEST_F(PodmanTest, ComposeDownDisablesRestartPoliciesFirst) {
  api->answers["GET /containers/json"] =
      FakeApi::Ok(R"([{"Names":["kiv_a_1"]},{"Names":["kiv_b_1"]}])");
  api->answers["POST /containers/kiv_a_1/update"] =
      FakeApi::Fail(500, "Error response from daemon: decode(): EOF");
  EXPECT_TRUE(podman->RunComposeDown(ctx));
  // Request 0 is the listing, 1 the refused update of kiv_a_1 and 2 the update of kiv_b_1.
  ASSERT_EQ(api->requests.size(), 3u);
  // Stopped containers are listed too, so their restart policies are switched off as well.
  EXPECT_EQ(api->Query(0, "all"), "true");
  EXPECT_EQ(api->requests[2].path, "/containers/kiv_b_1/update");
  EXPECT_EQ(api->requests[2].query,
            (std::vector<std::pair<std::string, std::string>>{{"restartPolicy", "no"}}));
  // The service cannot read an update without a body; an empty one changes no resource.
  EXPECT_EQ(json::parse(api->requests[2].body), json::object());
  EXPECT_TRUE(Logged("WARN", "cannot disable restart policy for container kiv_a_1: Error "
                             "response from daemon: decode(): EOF"));
  // The failed update did not keep the compose command from being run.
  EXPECT_EQ(scoped.runner.requests.size(), 1u);
}

// A failed down is a warning as on Docker: its callers fall back to removing the containers one
// by one, and only that fallback's failure may fail the run.
TEST_F(PodmanTest, ComposeUpAndRestartFailuresAreErrorsDownAWarning) {
  // The keys contain "--parallel 8" because the fixture builds its backend with four CPUs. Each
  // answer has its own exit code and output, so that the log lines below can be told apart.
  scoped.runner.answers["podman-compose --parallel 8 up -d"] =
      FakeRunner::Exit(1, "pulling", "no such image");
  scoped.runner.answers["podman-compose --parallel 8 down"] = FakeRunner::Exit(2, "x", "y");
  scoped.runner.answers["systemctl restart podman"] = FakeRunner::Exit(3, "failed", "");
  auto bounded = Context::WithTimeout(std::chrono::minutes(20));
  EXPECT_FALSE(podman->RunComposeUp(bounded));
  EXPECT_FALSE(podman->RunComposeDown(bounded));
  EXPECT_FALSE(podman->Restart(bounded));
  ASSERT_EQ(scoped.runner.requests.size(), 3u);
  for (const auto &r : scoped.runner.requests) {
    // The time left in the context is handed to the runner in milliseconds. With 20 minutes set,
    // anything above 19 minutes (1,140,000 ms) shows that the caller's limit was passed on, with a
    // minute to spare for the test's own running time.
    EXPECT_GT(r.deadline.count(), std::chrono::milliseconds(std::chrono::minutes(19)).count());
  }
  EXPECT_TRUE(Logged("ERROR", "podman compose up failed: exit status 1"));
  // Standard output and standard error are joined in that order without a separator, hence
  // "pulling" directly followed by "no such image".
  EXPECT_TRUE(Logged("ERROR", "podman compose output: pullingno such image"));
  EXPECT_TRUE(Logged("WARN", "podman compose down failed: exit status 2"));
  EXPECT_TRUE(Logged("WARN", "podman compose output: xy"));
  // Guards the level: the same text must not also appear as an error.
  EXPECT_FALSE(Logged("ERROR", "podman compose down failed: exit status 2"));
  EXPECT_TRUE(Logged("ERROR", "failed restarting podman: exit status 3\nfailed"));
  // No daemon reload: Podman's service reads containers.conf itself.
  EXPECT_EQ(scoped.runner.Lines().back(), "systemctl restart podman");
}

// The version gate with the program's own comparison and default minimums, on version reports
// as the service gives them.
TEST_F(PodmanTest, VersionGateOnRecordedReports) {
  // Builds a version answer. The top-level ApiVersion is fixed at 1.41, the Docker-compatible
  // number, so it shows up in a message only when the backend found no engine component to read
  // from.
  auto report = [](const std::string &components, const std::string &version) {
    return FakeApi::Ok(R"({"Components":[)" + components + R"(],"Version":")" + version +
                       R"(","ApiVersion":"1.41"})");
  };
  // Conmon is placed before the engine, so the backend has to pick the component by name and not
  // by position. Without a release argument both versions are equal; engine("5.2.1", "5.0.0")
  // gives API version 5.2.1 with release 5.0.0.
  auto engine = [](const std::string &apiVersion, const std::string &release = "") {
    return R"({"Name":"Conmon","Version":"conmon version 2.1.12"},{"Name":"Podman Engine",)"
           R"("Version":")" +
           (release.empty() ? apiVersion : release) + R"(","Details":{"APIVersion":")" +
           apiVersion + R"(","MinAPIVersion":"4.0.0"}})";
  };
  struct Case {
    const char *name;
    ApiResponse answer;
    bool ok;
    const char *error; // nullptr: none
  };
  // API version and release are checked separately against the same inclusive minimum, 5.2.1. With
  // no component the API version falls back to 1.41 and fails, although the release 5.4.2 would
  // pass. A report that cannot be read also fails the check.
  const Case cases[] = {
      {"5.4.2 as in the sandbox", report(engine("5.4.2"), "5.4.2"), true, nullptr},
      {"5.2.1 exactly", report(engine("5.2.1"), "5.2.1"), true, nullptr},
      {"5.1.0", report(engine("5.1.0"), "5.1.0"), false,
       "unsupported podman api version, have 5.1.0, expected 5.2.1 or newer"},
      {"no engine component: the Docker-compatible API version", report("", "5.4.2"), false,
       "unsupported podman api version, have 1.41, expected 5.2.1 or newer"},
      {"API recent, release old", report(engine("5.2.1", "5.0.0"), "5.0.0"), false,
       "unsupported podman engine version, have 5.0.0, expected 5.2.1 or newer"},
      {"service away", FakeApi::Fail(0, "cannot connect to the podman service"), false,
       "cannot read podman versions: cannot connect to the podman service"},
  };
  // Compose version and storage driver are set to acceptable values, so only the version report
  // can make a case fail. The trailing newline is what a real command prints and must be stripped
  // before the comparison.
  scoped.runner.answers["podman compose version --short"] = FakeRunner::Exit(0, "1.5.0\n");
  api->answers["GET /info"] = FakeApi::Ok(R"({"store":{"graphDriverName":"overlay"}})");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::log::Get().ClearCaptured();
    api->answers["GET /version"] = c.answer;
    // Built with the program's own comparison, because the fixture's callback accepts everything
    // and would let 5.1.0 through.
    Podman real(cfg, api, text::CompareVersions, 4);
    EXPECT_EQ(real.Check(), c.ok) << kiv::testing::CapturedText();
    if (c.error) {
      EXPECT_TRUE(Logged("ERROR", c.error)) << kiv::testing::CapturedText();
    }
  }
}

// Follows the order of the checks: API version, engine release, then compose. The component here
// has no "Version", so the engine release comes from the top level of the report. Compose 1.3.0 is
// below 1.5 but passes, because the fixture's callback only records the comparison.
TEST_F(PodmanTest, ComposeCheckComparesWhatPodmanComposeReports) {
  api->answers["GET /version"] = FakeApi::Ok(
      R"({"Components":[{"Name":"Podman Engine","Details":{"APIVersion":"5.4.2"}}],"Version":"5.4.2"})");
  api->answers["GET /info"] = FakeApi::Ok(R"({"store":{"graphDriverName":"overlay"}})");
  // The provider banner goes to standard error. The version must be taken from standard output
  // alone, or the banner would end up in the compared string.
  scoped.runner.answers["podman compose version --short"] =
      FakeRunner::Exit(0, "1.3.0\n", ">>>> Executing external compose provider <<<<");
  EXPECT_TRUE(podman->Check());
  EXPECT_EQ(compared,
            (std::vector<std::string>{"podman api 5.4.2 >= 5.2.1", "podman engine 5.4.2 >= 5.2.1",
                                      "podman compose 1.3.0 >= 1.5"}));
  // The plain "podman compose" call probes whether the subcommand works before its version is
  // asked for. The two steps have separate error messages, which the rest of the test triggers one
  // after the other.
  EXPECT_EQ(scoped.runner.Lines(),
            (std::vector<std::string>{"podman compose", "podman compose version --short"}));

  scoped.runner.answers["podman compose"] = FakeRunner::Exit(125, "", "unrecognized command");
  EXPECT_FALSE(podman->Check());
  EXPECT_TRUE(Logged("ERROR", "podman compose plugin is not installed: exit status 125"));
  // The probe must succeed again, otherwise the next check would stop there and never reach the
  // version query.
  scoped.runner.answers.erase("podman compose");
  scoped.runner.answers["podman compose version --short"] = FakeRunner::Exit(1);
  EXPECT_FALSE(podman->Check());
  EXPECT_TRUE(Logged("ERROR", "cannot check the podman compose version: exit status 1"));
}

// An unsuitable driver leaves Check() true and only adds a warning; "vfs" gets a sharper text than
// other names. Not being able to read the driver at all is different and fails the check, as the
// last step shows.
TEST_F(PodmanTest, StorageDriverOnlyWarns) {
  struct Case {
    std::string driver;
    const char *warning; // nullptr: none
  };
  const Case cases[] = {
      {"overlay", nullptr},
      {"vfs", "the podman storage driver is 'vfs' which is a performance killer, use 'overlay'"},
      {"btrfs", "the podman storage driver is 'btrfs' which is suboptimal for performance, use "
                "'overlay' if possible"},
      // The name is compared exactly.
      {"Overlay", "the podman storage driver is 'Overlay' which is suboptimal for performance, "
                  "use 'overlay' if possible"},
  };
  // A report without components or API version is enough here, since the fixture's callback
  // accepts whatever it is given.
  api->answers["GET /version"] = FakeApi::Ok(R"({"Version":"5.4.2"})");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.driver);
    kiv::log::Get().ClearCaptured();
    api->answers["GET /info"] =
        FakeApi::Ok(R"({"host":{},"store":{"graphDriverName":")" + c.driver + R"("}})");
    EXPECT_TRUE(podman->Check());
    // Looks for any warning, not just the expected one, so that "overlay" is shown to produce
    // none.
    bool warned = false;
    for (const auto &line : kiv::log::Get().Captured()) {
      warned = warned || line.starts_with("WARN\t");
    }
    EXPECT_EQ(warned, c.warning != nullptr) << kiv::testing::CapturedText();
    if (c.warning) {
      EXPECT_TRUE(Logged("WARN", c.warning)) << kiv::testing::CapturedText();
    }
  }
  api->answers["GET /info"] = FakeApi::Fail(500, "Error response from daemon: boom");
  EXPECT_FALSE(podman->Check());
  EXPECT_TRUE(
      Logged("ERROR", "cannot get the podman storage driver: Error response from daemon: boom"));
}

// A compose run that outlives its context dies with everything it started: the real runner,
// a stand-in podman-compose that leaves a grandchild behind.
TEST(PodmanDeadlineTest, ComposeRunIsKilledWithItsProcessGroup) {
  // Not part of the fixture, so no fake runner is installed and the command really starts a
  // process.
  kiv::testing::InstallCapturingLogger();
  kiv::testing::TempDir dir;
  auto script = dir / "podman-compose";
  {
    // The inner scope closes the stream before the script is run. Until then its text may still
    // sit in the buffer, and Linux can refuse to execute a file that is open for writing.
    std::ofstream out(script);
    // The shell starts a background sleep, writes that process's id ($!) and its own ($$) to
    // files, then waits. Both would live for 300 seconds, far beyond the deadline, so they can
    // only be gone in time if they were killed.
    out << "#!/bin/sh\n"
           "sleep 300 &\n"
           "echo $! > \"$KIV_TEST_PIDS/grandchild\"\n"
           "echo $$ > \"$KIV_TEST_PIDS/child\"\n"
           "wait\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The script's directory is put in front of PATH so that the name "podman-compose" resolves to
  // the script, while the rest of PATH stays available for commands such as sleep. The old value
  // is set again before the first expectation, so an early return cannot skip it.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + oldPath).c_str(), 1);
  ::setenv("KIV_TEST_PIDS", dir.path().c_str(), 1);

  config::Configuration cfg;
  cfg.application.installationPath = dir.path().string();
  // No comparison function is needed, since starting compose does not go through the version
  // check.
  Podman podman(cfg, std::make_shared<FakeApi>(), nullptr, 1);
  // Half a second has to be enough for the script to write both id files, yet keeps the test
  // short.
  bool up = podman.RunComposeUp(Context::WithTimeout(std::chrono::milliseconds(500)));
  ::setenv("PATH", oldPath.c_str(), 1);

  EXPECT_FALSE(up);
  EXPECT_TRUE(Logged("ERROR", "podman compose up failed: deadline exceeded"))
      << kiv::testing::CapturedText();
  for (const char *who : {"child", "grandchild"}) {
    std::ifstream in(dir / who);
    pid_t pid = 0;
    // Without an id there is nothing to check, so the test stops here instead of testing process
    // 0.
    ASSERT_TRUE(in >> pid) << who << " did not start";
    // Killed means gone or a zombie waiting for its parent; the kill was sent before the run
    // returned, so only the bookkeeping of the exit may still be under way.
    auto alive = [pid] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) {
        return false;
      }
      // The line reads like "4711 (sleep) S 1 ...". The name in parentheses may itself contain
      // spaces or parentheses, so the search runs from the last ')' and skips it and the space
      // behind it to reach the state letter, here 'S'.
      char state = line.at(line.rfind(')') + 2);
      return state != 'Z' && state != 'X';
    };
    // Polls for up to 100 times 50 ms, about five seconds per process, and ends as soon as the
    // process is gone.
    for (int i = 0; i < 100 && alive(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(alive()) << who << " " << pid << " survived the deadline";
    // Cleans up after a failed expectation, so that no sleeping process outlives the test run.
    if (alive()) {
      ::kill(pid, SIGKILL);
    }
  }
}

// Loading returns a backend or nullptr with the reason logged as an error. It first requires the
// socket to exist, then pings the service and reads the Libpod-Api-Version header. An answer
// without that header is refused even with status 200, which is how a Docker service on the same
// socket is told apart.
TEST(LoadPodmanTest, NeedsTheSocketAndALibpodServiceRecentEnough) {
  using testing::CannedDaemon;
  using testing::HttpAnswer;
  config::Configuration cfg;
  auto load = [&](const std::string &socket) {
    return LoadPodman(cfg, text::CompareVersions, 1, socket);
  };

  kiv::testing::InstallCapturingLogger();
  kiv::testing::TempDir dir;
  const std::string missing = (dir / "podman.sock").string();
  EXPECT_EQ(load(missing), nullptr);
  EXPECT_TRUE(Logged("ERROR", "podman socket " + missing + " not found"));

  struct Case {
    const char *name;
    std::string ping;
    const char *error; // nullptr: loads
  };
  // The too-old case compares the version from the ping, 3.4.4, with the client's own minimum,
  // 4.0.0. This is separate from the 5.2.1 required by Check(), which loading does not apply.
  const Case cases[] = {
      {"Podman 5", HttpAnswer("200 OK", "Libpod-Api-Version: 5.4.2\r\n", "OK"), nullptr},
      {"Docker answering", HttpAnswer("200 OK", "Api-Version: 1.41\r\n", "OK"),
       "cannot connect to the podman socket: the service at unix://"},
      {"Podman 3", HttpAnswer("200 OK", "Libpod-Api-Version: 3.4.4\r\n", "OK"),
       "cannot connect to the podman socket: server API version is too old. Client \"4.0.0\" "
       "server \"3.4.4\""},
      {"refusing", HttpAnswer("500 Internal Server Error", "", "{\"message\":\"down\"}"),
       "cannot connect to the podman socket: Error response from daemon: down"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::log::Get().ClearCaptured();
    // A new directory per case gives each service an unused socket path. It is declared before the
    // service, so it is removed only after the service has been destroyed.
    kiv::testing::TempDir here;
    const std::string socket = (here / "podman.sock").string();
    CannedDaemon service(socket, c.ping,
                         HttpAnswer("200 OK", "Content-Type: application/json\r\n", "[]"));
    auto backend = load(socket);
    EXPECT_EQ(backend == nullptr, c.error != nullptr);
    if (c.error) {
      bool found = false;
      for (const auto &line : kiv::log::Get().Captured()) {
        // Compares only the beginning of the line, because the Docker case goes on with the socket
        // path, which differs on each run.
        found = found || line.starts_with(std::string("ERROR\t") + c.error);
      }
      EXPECT_TRUE(found) << kiv::testing::CapturedText();
      continue;
    }
    EXPECT_TRUE(backend->GetImages(Context::Background()).ok);
    // The version learned from the ping becomes part of later request paths: 5.4.2 in the header
    // leads to "/v5.4.2/libpod/...". The ping itself goes out without a version, as none is known
    // yet.
    EXPECT_EQ(service.Lines(),
              (std::vector<std::string>{"GET /_ping HTTP/1.1",
                                        "GET /v5.4.2/libpod/images/json HTTP/1.1"}));
  }
}

} // namespace
} // namespace kiv::engine
