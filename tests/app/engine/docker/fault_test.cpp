#include <gtest/gtest.h>

#include "app/engine/docker/backend.h"
#include "app/engine/docker/http_client.h"
#include "app/engine/rest/fake_daemon.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::engine {
namespace {

using kiv::testing::Logged;
using testing::CannedDaemon;
using testing::HttpAnswer;
using testing::SilentDaemon;

DockerClientOptions OptionsFor(const std::string &socket) {
  DockerClientOptions o;
  o.host = "unix://" + socket;
  o.unixSocket = socket;
  o.baseUrl = "http://localhost";
  return o;
}

TEST(DockerFaultTest, HangingDaemonEndsAtTheCallersDeadline) {
  kiv::testing::InstallCapturingLogger();
  kiv::testing::TempDir dir;
  std::string socket = (dir / "docker.sock").string();
  SilentDaemon daemon(socket);
  config::Configuration cfg;
  Docker docker(cfg, std::make_shared<DockerHttpClient>(OptionsFor(socket)),
                [](const std::string &, const std::string &, const std::string &) { return true; });

  auto ctx = Context::WithTimeout(std::chrono::milliseconds(300));
  EXPECT_FALSE(docker.WaitForContainerToFinish(ctx, "/kiv-api-1"));
  EXPECT_TRUE(Logged("ERROR", "timed out waiting for container /kiv-api-1 to stop"));

  auto ctx2 = Context::WithTimeout(std::chrono::milliseconds(300));
  EXPECT_FALSE(docker.GetContainers(ctx2, "", true).ok);
  EXPECT_TRUE(Logged("ERROR", "cannot get list of containers: context deadline exceeded"));

  auto ctx3 = Context::WithTimeout(std::chrono::milliseconds(300));
  auto failure = docker.PullImage(ctx3, "127.0.0.2/redis:8");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, "context deadline exceeded");
}

TEST(DockerFaultTest, StoppedDaemonFailsEveryCall) {
  kiv::testing::InstallCapturingLogger();
  kiv::testing::TempDir dir;
  std::string socket = (dir / "gone.sock").string();
  config::Configuration cfg;
  Docker docker(cfg, std::make_shared<DockerHttpClient>(OptionsFor(socket)),
                [](const std::string &, const std::string &, const std::string &) { return true; });
  auto ctx = Context::Background();
  EXPECT_FALSE(docker.Check());
  EXPECT_FALSE(docker.GetImages(ctx).ok);
  EXPECT_FALSE(docker.StopContainer(ctx, "/a"));
  EXPECT_FALSE(docker.RemoveNetwork(ctx, "kiv-checkpoint"));
  EXPECT_TRUE(docker.PullImage(ctx, "127.0.0.2/redis:8").has_value());
  const std::string cause = "cannot connect to the docker daemon at unix://" + socket + ": ";
  for (const std::string prefix :
       {"cannot connect to the docker API and read the version: ", "cannot get list of images: ",
        "cannot stop container /a: ", "cannot list networks: "}) {
    bool found = false;
    for (const auto &line : kiv::log::Get().Captured()) {
      found = found || line.rfind("ERROR\t" + prefix + cause, 0) == 0;
    }
    EXPECT_TRUE(found) << prefix << "\n" << kiv::testing::CapturedText();
  }
}

TEST(DockerHttpClientTest, NegotiatesFromThePingOnce) {
  kiv::testing::TempDir dir;
  std::string socket = (dir / "docker.sock").string();
  CannedDaemon daemon(socket, HttpAnswer("200 OK", "Api-Version: 1.40\r\n", "OK"),
                      HttpAnswer("200 OK", "Content-Type: application/json\r\n", "[]"));
  DockerHttpClient client(OptionsFor(socket));
  ApiRequest req;
  req.path = "/images/json";
  EXPECT_TRUE(client.Do(Context::Background(), req).ok);
  EXPECT_TRUE(client.Do(Context::Background(), req).ok);
  EXPECT_EQ(client.ClientVersion(), "1.40");
  EXPECT_EQ(daemon.Lines(),
            (std::vector<std::string>{"GET /_ping HTTP/1.1", "GET /v1.40/images/json HTTP/1.1",
                                      "GET /v1.40/images/json HTTP/1.1"}));

  // A fixed version is spoken as it is, without asking the daemon.
  auto fixed = OptionsFor(socket);
  fixed.version = "1.39";
  DockerHttpClient pinned(fixed);
  EXPECT_TRUE(pinned.Do(Context::Background(), req).ok);
  EXPECT_EQ(daemon.Lines().back(), "GET /v1.39/images/json HTTP/1.1");
  EXPECT_EQ(daemon.Lines().size(), 4u);
}

TEST(DockerHttpClientTest, RedirectsAndRefusalsAreFailures) {
  struct Case {
    std::string answer;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {HttpAnswer("301 Moved Permanently", "Location: /v1.41/containers/a/stop\r\n", ""), false,
       "Error response from daemon: unexpected status 301 to /v1.41/containers/a/stop"},
      {HttpAnswer("304 Not Modified", "", ""), true, ""},
      {HttpAnswer("204 No Content", "", ""), true, ""},
      {HttpAnswer("404 Not Found", "", "{\"message\":\"No such container: a\"}"), false,
       "Error response from daemon: No such container: a"},
      {HttpAnswer("500 Internal Server Error", "", "plain words\n"), false,
       "Error response from daemon: plain words"},
  };
  for (const auto &c : cases) {
    kiv::testing::TempDir dir;
    std::string socket = (dir / "docker.sock").string();
    CannedDaemon daemon(socket, HttpAnswer("200 OK", "Api-Version: 1.41\r\n", "OK"), c.answer);
    DockerHttpClient client(OptionsFor(socket));
    ApiRequest req;
    req.method = "POST";
    req.path = "/containers/a/stop";
    auto r = client.Do(Context::Background(), req);
    EXPECT_EQ(r.ok, c.ok) << c.answer;
    EXPECT_EQ(r.error, c.error);
  }
}

} // namespace
} // namespace kiv::engine
