#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "app/engine/docker_client_options.h"
#include "app/engine/docker_http_client.h"
#include "app/engine/image_reference.h"
#include "app/engine/pull_stream.h"
#include "app/engine/registry_auth.h"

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

TEST(ImageReferenceTest, SplitsNameAndTag) {
  struct Case {
    std::string ref, name, tag, repository;
  };
  const Case cases[] = {
      {"127.0.0.2/kiv/api:26.8.1", "127.0.0.2/kiv/api", "26.8.1", "127.0.0.2/kiv/api"},
      {"127.0.0.1:5000/kiv/api:1", "127.0.0.1:5000/kiv/api", "1", "127.0.0.1:5000/kiv/api"},
      {"127.0.0.1:5000/kiv/api", "127.0.0.1:5000/kiv/api", "latest", "127.0.0.1:5000/kiv/api"},
      {"busybox", "busybox", "latest", "busybox"},
      {"redis:7", "redis", "7", "redis"},
      {"reg:443/a/b@sha256:abcd", "reg:443/a/b", "sha256:abcd", "reg:443/a/b"},
      {"reg:443/a/b:1@sha256:abcd", "reg:443/a/b", "sha256:abcd", "reg:443/a/b"},
  };
  for (const auto &c : cases) {
    auto r = SplitImageReference(c.ref);
    EXPECT_EQ(r.name, c.name) << c.ref;
    EXPECT_EQ(r.tag, c.tag) << c.ref;
    EXPECT_EQ(ImageRepository(c.ref), c.repository) << c.ref;
  }
}

std::string DecodeBase64(const std::string &in) {
  std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (char c : in) {
    if (c == '=') {
      break;
    }
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) {
      ADD_FAILURE() << "character outside the URL-safe alphabet: " << c;
      return "";
    }
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

TEST(RegistryAuthTest, EncodesSortedCompactCredentials) {
  struct Case {
    std::string user, password, json;
  };
  const Case cases[] = {
      {"kiv-sandbox", "sandbox-test-password",
       R"({"password":"sandbox-test-password","username":"kiv-sandbox"})"},
      {"", "", R"({"password":"","username":""})"},
      // This one encodes to "+" and "/" in the other alphabet, which the daemon cannot read.
      {"u1", "p?>~", R"({"password":"p?\u003e~","username":"u1"})"},
      {"a\"b", "x&y<", R"({"password":"x\u0026y\u003c","username":"a\"b"})"},
  };
  for (const auto &c : cases) {
    auto header = RegistryAuthHeader(c.user, c.password);
    EXPECT_EQ(header.size() % 4, 0u);
    EXPECT_EQ(DecodeBase64(header), c.json);
    EXPECT_EQ(header.find_first_of("+/"), std::string::npos) << header;
  }
  EXPECT_EQ(RegistryAuthHeader("", ""), "eyJwYXNzd29yZCI6IiIsInVzZXJuYW1lIjoiIn0=");
}

TEST(PullStreamTest, KeepsTheFirstErrorAcrossPieces) {
  struct Case {
    const char *name;
    std::string stream;
    size_t piece;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"progress only", "{\"status\":\"a {\\\"}\"}\r\n{\"status\":\"done\"}\r\n", 3, std::nullopt},
      {"error detail only", "{\"errorDetail\":{\"message\":\"no space\"}}", 5, "no space"},
      {"first of two", "{\"error\":\"one\"}{\"error\":\"two\"}", 1, "one"},
      {"cut in the middle", "{\"status\":\"Downloading\",\"progressDetail\":{", 4,
       "the pull progress ended in the middle of a message"},
      {"empty", "", 1, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PullStreamReader reader;
    for (size_t i = 0; i < c.stream.size(); i += c.piece) {
      reader.Feed(std::string_view(c.stream).substr(i, c.piece));
    }
    EXPECT_EQ(reader.Finish(), c.want);
  }
}

} // namespace
} // namespace kiv::engine
