/*
 * Checks how an engine's info and a container's last log lines become text, with canned engine
 * answers in place of a daemon. The frame splitter is tested alone on byte strings. The other
 * tests read through a fake api, which records each request and answers by method and path, so an
 * answer has to be set before the call that uses it. A failed read gives no value and puts its
 * reason in `why`, and two of the tests also check that the run still counts as successful.
 */
#include "app/engine/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/engine/docker/backend.h"
#include "app/engine/podman/backend.h"
#include "app/engine/rest/fake_api.h"
#include "support/capture_logger.h"

namespace kiv::engine {
namespace {

using testing::FakeApi;

// Builds one frame of Docker's multiplexed log format: a stream byte, three zero bytes, then the
// payload length as four big-endian bytes. A payload of 70000 bytes, 0x00011170, gets the length
// bytes 00 01 11 70.
std::string Frame(char stream, const std::string &payload) {
  std::string header(8, '\0');
  header[0] = stream;
  header[4] = static_cast<char>((payload.size() >> 24) & 0xff);
  header[5] = static_cast<char>((payload.size() >> 16) & 0xff);
  header[6] = static_cast<char>((payload.size() >> 8) & 0xff);
  header[7] = static_cast<char>(payload.size() & 0xff);
  return header + payload;
}

TEST(DiagnosticsTest, DemultiplexesFramedLogStreams) {
  std::string big(70000, 'b'); // a length that needs more than the last header byte
  struct Case {
    const char *what;
    std::string body;
    std::optional<std::string> want;
  };
  // No value means that the body is not framed, which differs from an empty result: an empty body
  // is a valid stream of no frames. One broken frame rejects the whole body. "abc\n" framed takes
  // 8 + 4 = 12 bytes, so cutting it to 10 leaves two of the four promised payload bytes.
  const std::vector<Case> cases = {
      {"output and error in order", Frame(1, "out 1\n") + Frame(2, "err\n") + Frame(1, "out 2\n"),
       "out 1\nerr\nout 2\n"},
      {"empty stream", "", ""},
      {"long frame", Frame(1, big), big},
      {"empty frame", Frame(1, "") + Frame(2, "e\n"), "e\n"},
      {"plain text", "2026-12-16 ready\n", std::nullopt},
      {"header cut short", Frame(1, "a\n").substr(0, 5), std::nullopt},
      {"payload cut short", Frame(1, "abc\n").substr(0, 10), std::nullopt},
      {"unknown stream", Frame(7, "x\n"), std::nullopt},
      {"nonzero padding", "\x01\x00\x01\x00\x00\x00\x00\x01x", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DemultiplexLogStream(c.body), c.want) << c.what;
  }
}

class DiagnosticsApiTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    api = std::make_shared<FakeApi>();
  }
  // Reads a query parameter of the latest request, so at least one request must have been made:
  // with none, the index would wrap around.
  std::string Query(const std::string &key) const {
    return api->Query(api->requests.size() - 1, key);
  }

  config::Configuration cfg;
  std::shared_ptr<FakeApi> api;
  Context ctx = Context::Background();
  // Accepts every version, so version rules play no part in these tests.
  VersionComparer yes = [](const std::string &, const std::string &, const std::string &) {
    return true;
  };
};

TEST_F(DiagnosticsApiTest, EngineInfoIsIndentedJsonOrAReason) {
  api->answers["GET /info"] = FakeApi::Ok("{\"ServerVersion\":\"20.10.24\",\"Containers\":3}");
  std::string why;
  EXPECT_EQ(ReadEngineInfo(*api, ctx, &why),
            "{\n  \"ServerVersion\": \"20.10.24\",\n  \"Containers\": 3\n}\n");

  // The request succeeds here and only the body is unusable, so the reason comes from the parsing.
  // In the next step the request itself fails and its error text is passed on unchanged.
  api->answers["GET /info"] = FakeApi::Ok("<html>");
  EXPECT_FALSE(ReadEngineInfo(*api, ctx, &why).has_value());
  EXPECT_EQ(why, "the engine's info is no JSON object");

  api->answers["GET /info"] = FakeApi::Fail(0, "connection refused");
  EXPECT_FALSE(ReadEngineInfo(*api, ctx, &why).has_value());
  EXPECT_EQ(why, "connection refused");
  // The caller notes the reason; the run is not failed by it.
  EXPECT_TRUE(log::Get().IsSuccess());
}

// Docker frames the output unless the container has a terminal, which its page tells.
TEST_F(DiagnosticsApiTest, DockerLogTailFollowsTheContainersTerminal) {
  Docker docker(cfg, api, yes);
  std::string framed = Frame(1, "line 1\n") + Frame(2, "line 2\n");
  // The log answer stays the same for all cases. Only the inspection answer changes, so a
  // different result can come only from the Tty setting.
  api->answers["GET /containers/kiv-redis/logs"] = FakeApi::Ok(framed);
  struct Case {
    const char *config;
    std::string want;
  };
  // A missing Tty counts as false. With Tty true the bytes come back with their frame headers
  // still in them, although they would split without error.
  const std::vector<Case> cases = {
      {"{\"Config\": {\"Tty\": false}}", "line 1\nline 2\n"},
      {"{\"Config\": {}}", "line 1\nline 2\n"},
      {"{\"Config\": {\"Tty\": true}}", framed},
  };
  for (const auto &c : cases) {
    api->answers["GET /containers/kiv-redis/json"] = FakeApi::Ok(c.config);
    std::string why;
    // The name is given with the leading slash of Docker's listings, while the answers are keyed
    // without it, so the slash has to be dropped from the path. The query checks below need the
    // log request to be the last one sent, after the inspection.
    EXPECT_EQ(docker.ContainerLogTail(ctx, "/kiv-redis", 200, &why), c.want) << c.config << why;
    EXPECT_EQ(Query("tail"), "200");
    EXPECT_EQ(Query("stdout"), "true");
    EXPECT_EQ(Query("stderr"), "true");
  }

  // The log answer is still in place, so the missing result shows that a failed inspection ends
  // the read.
  api->answers["GET /containers/kiv-redis/json"] = FakeApi::Fail(404, "No such container");
  std::string why;
  EXPECT_FALSE(docker.ContainerLogTail(ctx, "kiv-redis", 200, &why).has_value());
  EXPECT_EQ(why, "No such container");
  EXPECT_TRUE(log::Get().IsSuccess());
}

// libpod frames every container's output; a stream that is not framed after all comes as it is.
TEST_F(DiagnosticsApiTest, PodmanLogTailIsAlwaysDemultiplexed) {
  Podman podman(cfg, api, yes, 2);
  api->answers["GET /containers/kiv-redis/logs"] = FakeApi::Ok(Frame(1, "ready\n"));
  std::string why;
  EXPECT_EQ(podman.ContainerLogTail(ctx, "kiv-redis", 50, &why), "ready\n");
  ASSERT_EQ(api->requests.size(), 1u); // no inspection needed
  EXPECT_EQ(Query("tail"), "50");

  api->answers["GET /containers/kiv-redis/logs"] = FakeApi::Ok("plain\n");
  EXPECT_EQ(podman.ContainerLogTail(ctx, "kiv-redis", 50, &why), "plain\n");

  api->answers["GET /containers/kiv-redis/logs"] = FakeApi::Fail(500, "journald cannot be read");
  EXPECT_FALSE(podman.ContainerLogTail(ctx, "kiv-redis", 50, &why).has_value());
  EXPECT_EQ(why, "journald cannot be read");
}

// However long a container's lines are, only the end of its output is kept, framed or not.
TEST_F(DiagnosticsApiTest, LogTailIsBoundedBySize) {
  std::string head(kLogTailLimit, 'h');
  // The closing "last\n" has five characters, so the tail is exactly kLogTailLimit bytes long and
  // the expected result is the tail without a byte of the head.
  std::string tail = std::string(kLogTailLimit - 5, 't') + "last\n";
  // The first stream splits the tail after 1000 bytes, across two frames and both output streams,
  // so the kept end must be joined from several payloads. The second needs a cut inside a single
  // frame.
  const std::vector<std::pair<const char *, std::string>> streams = {
      {"framed", Frame(1, head) + Frame(1, tail.substr(0, 1000)) + Frame(2, tail.substr(1000))},
      {"one frame longer than the bound", Frame(1, head + tail)},
      {"plain", head + tail},
  };
  for (const auto &[what, body] : streams) {
    api->answers["GET /containers/kiv-redis/logs"] = FakeApi::Ok(body);
    std::string why;
    auto got = ReadContainerLogTail(*api, ctx, "kiv-redis", 200, true, &why);
    ASSERT_TRUE(got.has_value()) << what << why;
    EXPECT_EQ(got->size(), kLogTailLimit) << what;
    // Compares inside EXPECT_TRUE, so a failure names the case instead of printing two strings of
    // kLogTailLimit bytes.
    EXPECT_TRUE(*got == tail) << what;
  }
}

} // namespace
} // namespace kiv::engine
