// Responses whose body breaks off after the status line, from a stub server on a real socket:
// the server has handled the request, so the clients report the body and never send it again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/api/station_api.h"
#include "app/api/synthetics_api.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace kiv::api {
namespace {

using namespace std::chrono_literals;

/// Answers every connection with a canned beginning of a response, then closes it: with a FIN,
/// or with a reset when `reset` is set.
class StubServer {
public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back for Url(). The socket already listens when the constructor returns, so a client may
  // connect at once.
  StubServer(std::string answer, bool reset) : answer_(std::move(answer)), reset_(reset) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening socket from its first step.
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux the shutdown makes a blocked accept fail, which is the only way out of serve();
  // without it the join would wait forever.
  ~StubServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_; }

private:
  void serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        return;
      }
      // Counts connections, before anything is read. Each connection gets one answer and is
      // closed, so a request sent again needs a new connection and raises the count to 2.
      ++requests_;
      // The whole request (headers and the small bodies these tests send) before answering.
      std::string request;
      char buf[4096];
      // Ends at the blank line after the headers, or earlier when the client closes or the read
      // fails.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        request.append(buf, static_cast<size_t>(n));
      }
      ssize_t ignored = ::write(c, answer_.data(), answer_.size());
      (void)ignored;
      // Lingering with a zero timeout makes close send a reset instead of a FIN, so the client
      // sees a connection error rather than an early end of the stream.
      if (reset_) {
        linger hard{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      ::close(c);
    }
  }

  std::string answer_;
  bool reset_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the server thread raises it while the test thread reads it.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

HttpClientFactory Curl() {
  return [](const HttpClientSettings &s) { return MakeCurlClient(s); };
}

TEST(BrokenBodyTest, ReportedOnceAndNeverSentAgain) {
  struct Case {
    const char *name;
    std::string answer;
    bool reset;
    std::string stationError;    // prefix
    std::string syntheticsError; // prefix
  };
  // Promises 100 body bytes and delivers 11, so the client is still waiting for 89 when the
  // connection ends.
  const std::string shortBody = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\":";
  // In the 403 case the status outranks the broken body: both clients report the rejection, not
  // the read error.
  const Case cases[] = {
      {"short body", shortBody, false,
       "cannot read the http body: ", "cannot read the http body: "},
      {"reset mid-body", shortBody, true,
       "cannot read the http body: ", "cannot read the http body: "},
      {"403 with a broken body", "HTTP/1.1 403 Forbidden\r\nContent-Length: 50\r\n\r\nden", false,
       "invalid or expired token", "synthetics API rejected request with code 403"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::InstallCapturingLogger();
    kiv::testing::TempDir dir;
    config::Configuration cfg;
    cfg.application.installationPath = dir.path().string();
    cfg.station.token = "tok-1";
    cfg.type.engine = "docker";
    cfg.type.synthetics = true;
    cfg.type.hq = "devlab";
    {
      // Each client gets a server of its own, so its request count starts from zero.
      StubServer server(c.answer, c.reset);
      cfg.kiv.apiUrl = server.Url() + "/v3";
      auto api = PrepareApi(cfg, 10s, Curl(), [] { return "Debian 12"; });
      ASSERT_TRUE(api);
      CallResult r = api->apiCall("/x", "POST", "", std::string("{}"));
      EXPECT_FALSE(r.ok);
      // rfind from position 0 matches only at the start, so this checks a prefix and leaves the
      // transport's own wording free.
      EXPECT_EQ(r.error.rfind(c.stationError, 0), 0u) << r.error;
      EXPECT_EQ(server.Requests(), 1);
    }
    {
      StubServer server(c.answer, c.reset);
      cfg.synthetics.apiUrlToken = server.Url();
      cfg.synthetics.apiUrlCert = server.Url();
      kiv::testing::FakeClock clock;
      // Fake time and a constant in place of a random number keep the retry parts deterministic.
      RetryParts retry{&clock, [&] { return std::make_unique<kiv::testing::FakeTimer>(clock); },
                       [] { return uint64_t{0}; }};
      auto api = CreateSyntheticsApi(cfg, 10s, Curl(), retry, [] { return "Debian 12"; });
      ASSERT_TRUE(api);
      CallResult r =
          api->apiCall(SyntheticsApiAuthType::Token, "/x", nullptr, "PATCH", std::string("{}"));
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error.rfind(c.syntheticsError, 0), 0u) << r.error;
      EXPECT_EQ(server.Requests(), 1) << "a handled request went out again";
    }
  }
}

} // namespace
} // namespace kiv::api
