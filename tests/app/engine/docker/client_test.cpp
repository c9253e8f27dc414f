#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "app/engine/docker/client_options.h"
#include "app/engine/docker/http_client.h"

namespace kiv::engine {
namespace {

TEST(DockerClientOptionsTest, FollowsTheDockerEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string socket;
    std::string baseUrl;
    std::string version;
    bool tls;
    std::string caFile;
  };
  const Case cases[] = {
      {{}, "/var/run/docker.sock", "http://localhost", "", false, ""},
      {{{"DOCKER_HOST", "unix:///run/user/docker.sock"}, {"DOCKER_API_VERSION", "1.40"}},
       "/run/user/docker.sock",
       "http://localhost",
       "1.40",
       false,
       ""},
      {{{"DOCKER_HOST", "tcp://10.0.0.5:2375"}}, "", "http://10.0.0.5:2375", "", false, ""},
      {{{"DOCKER_HOST", "tcp://engine.lan"}}, "", "http://engine.lan:2375", "", false, ""},
      {{{"DOCKER_HOST", "tcp://engine.lan"},
        {"DOCKER_TLS_VERIFY", "1"},
        {"DOCKER_CERT_PATH", "/certs"}},
       "",
       "https://engine.lan:2376",
       "",
       true,
       "/certs/ca.pem"},
      // A certificate directory alone still means TLS with the peer checked.
      {{{"DOCKER_HOST", "tcp://[::1]:4000/base/"}, {"DOCKER_CERT_PATH", "/c"}},
       "",
       "https://[::1]:4000/base",
       "",
       true,
       "/c/ca.pem"},
      {{{"DOCKER_TLS_VERIFY", "1"}, {"HOME", "/home/op"}},
       "/var/run/docker.sock",
       "http://localhost",
       "",
       false,
       "/home/op/.docker/ca.pem"},
      {{{"DOCKER_API_VERSION", "v1.41"}},
       "/var/run/docker.sock",
       "http://localhost",
       "1.41",
       false,
       ""},
  };
  for (const auto &c : cases) {
    auto getenv = [&](const char *name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    DockerClientOptions o;
    std::string reason;
    ASSERT_TRUE(DockerClientOptionsFromEnv(getenv, &o, &reason)) << reason;
    SCOPED_TRACE(o.host);
    EXPECT_EQ(o.unixSocket, c.socket);
    EXPECT_EQ(o.baseUrl, c.baseUrl);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.tls, c.tls);
    EXPECT_EQ(o.caFile, c.caFile);
  }
}

TEST(DockerClientOptionsTest, RejectsUnusableSettings) {
  const std::map<std::string, std::string> cases[] = {
      {{"DOCKER_HOST", "/var/run/docker.sock"}},
      {{"DOCKER_HOST", "ssh://user@host"}},
      {{"DOCKER_HOST", "unix://"}},
      {{"DOCKER_HOST", "tcp://"}},
      {{"DOCKER_API_VERSION", "latest"}},
  };
  for (const auto &env : cases) {
    auto getenv = [&](const char *name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    DockerClientOptions o;
    std::string reason;
    EXPECT_FALSE(DockerClientOptionsFromEnv(getenv, &o, &reason)) << env.begin()->second;
    EXPECT_FALSE(reason.empty());
  }
}

TEST(DockerHttpClientTest, SpeaksTheLowerOfTheTwoVersions) {
  EXPECT_EQ(LowerApiVersion("1.41", "1.44"), "1.41");
  EXPECT_EQ(LowerApiVersion("1.45", "1.44"), "1.44");
  EXPECT_EQ(LowerApiVersion("1.9", "1.41"), "1.9");
  EXPECT_EQ(LowerApiVersion("2", "1.44"), "1.44");
}

TEST(DockerHttpClientTest, UnreachableDaemonIsAConnectionFailure) {
  DockerClientOptions o;
  o.host = "unix:///nonexistent/docker.sock";
  o.unixSocket = "/nonexistent/docker.sock";
  o.baseUrl = "http://localhost";
  DockerHttpClient client(o);
  ApiRequest req;
  req.path = "/version";
  auto r = client.Do(Context::Background(), req);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.error.rfind("cannot connect to the docker daemon at unix:///nonexistent/docker.sock: ", 0),
      0u)
      << r.error;
  EXPECT_EQ(client.ClientVersion(), kMaxDockerApiVersion);

  auto ended = Context::Background();
  ended.Cancel();
  r = client.Do(ended, req);
  EXPECT_TRUE(r.contextEnded);
}

} // namespace
} // namespace kiv::engine
