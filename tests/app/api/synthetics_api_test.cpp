#include <gtest/gtest.h>

#include "app/api/synthetics_api.h"
#include "app/host/paths.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace kiv::api {
namespace {

using namespace std::chrono_literals;
using kiv::testing::FakeHttpScript;
using kiv::testing::Logged;

struct SyntheticsFixture {
  kiv::testing::TempDir dir;
  config::Configuration cfg;
  std::shared_ptr<FakeHttpScript> script = std::make_shared<FakeHttpScript>();
  kiv::testing::FakeClock clock;
  std::vector<backoff::Duration> waits;

  SyntheticsFixture() {
    kiv::testing::InstallCapturingLogger();
    cfg.application.installationPath = dir.path().string();
    cfg.type.synthetics = true;
    cfg.type.hq = "devlab";
    cfg.synthetics.apiUrlToken = "https://token.example.test";
    cfg.synthetics.apiUrlCert = "https://cert.example.test/";
  }
  RetryParts retry(uint64_t randomBits = 0) {
    return RetryParts{&clock,
                      [this] { return std::make_unique<kiv::testing::FakeTimer>(clock, &waits); },
                      [randomBits] { return randomBits; }};
  }
  std::unique_ptr<SyntheticsApi> make(std::chrono::nanoseconds timeout = 30s) {
    return CreateSyntheticsApi(cfg, timeout, kiv::testing::FakeFactory(script), retry(),
                               [] { return "Debian 12"; });
  }
};

TEST(SyntheticsApiCallTest, StatusesAtTheTokenEntrance) {
  struct Case {
    long status;
    std::string text;
    bool wantOk;
    std::string wantError;
  };
  const Case cases[] = {
      {200, "200 OK", true, ""},
      {201, "201 Created", true, ""},
      {204, "204 No Content", true, ""},
      {302, "302 Found", false, "request to synthetics API failed with status: 302 Found"},
      {403, "403 Forbidden", false, "synthetics API rejected request with code 403"},
      {404, "404 Not Found", false, "synthetics API rejected request with code 404"},
      {500, "500 Internal Server Error", false,
       "request to synthetics API failed with status: 500 Internal Server Error"},
  };
  for (const auto &c : cases) {
    SyntheticsFixture f;
    auto api = f.make(45s);
    ASSERT_TRUE(api);
    f.script->Respond(c.status, c.text, "b");
    CallResult r =
        api->apiCall(SyntheticsApiAuthType::Token, "/x", nullptr, "POST", std::string("{}"));
    EXPECT_EQ(r.ok, c.wantOk) << c.status;
    EXPECT_EQ(r.error, c.wantError) << c.status;
    EXPECT_EQ(f.script->requests.size(), 1u) << c.status << ": an HTTP answer is never retried";
    EXPECT_EQ(f.script->requests[0].url, "https://token.example.test/x");
    EXPECT_TRUE(Logged(
        "DEBUG",
        "sending request to devlab synthetics API via APM GW: https://token.example.test/x"));
    bool header = false;
    for (const auto &[n, v] : f.script->requests[0].headers) {
      header = header || (n == "X-Request-Timeout" && v == "45");
    }
    EXPECT_TRUE(header);
  }
}

TEST(SyntheticsApiCallTest, TransportFailuresAreRetriedUntilTheDeadline) {
  struct Case {
    const char *name;
    bool proxy;
    int failures; // then a response; -1 never
    std::string wantError;
    size_t wantAttempts;
  };
  // With the lowest random draw the waits are 0.5, 0.5, 1, 2, 4, 5, 5 ... seconds: 30s of deadline
  // hold 9 waits (28s) and the 10th attempt; the 10th wait (5s) runs into the deadline.
  const Case cases[] = {
      {"refused until the deadline", false, -1, "request to synthetics API timed out: refused", 10},
      {"through a proxy", true, -1, "request to synthetics API via proxy timed out: refused", 10},
      {"answer after two refusals", false, 2, "", 3},
  };
  for (const auto &c : cases) {
    SyntheticsFixture f;
    if (c.proxy) {
      f.cfg.network.proxy.url = "http://127.0.0.1:3128";
    }
    auto api = f.make(30s);
    ASSERT_TRUE(api);
    for (int i = 0; i < (c.failures < 0 ? 50 : c.failures); ++i) {
      f.script->Fail("refused", false);
    }
    auto start = f.clock.Now();
    CallResult r = api->apiCall(SyntheticsApiAuthType::Token, "/x", nullptr, "GET", std::nullopt);
    EXPECT_EQ(r.ok, c.failures >= 0) << c.name;
    EXPECT_EQ(r.error, c.wantError) << c.name;
    EXPECT_EQ(f.script->requests.size(), c.wantAttempts) << c.name;
    if (c.failures < 0) {
      EXPECT_EQ(f.clock.Now() - start, 30s) << c.name << ": the call's deadline bounds the retries";
      ASSERT_GE(f.waits.size(), 3u);
      EXPECT_EQ(f.waits[0], 500ms);
      EXPECT_EQ(f.waits[2], 1s);
      // The deadline shrinks what each attempt may take.
      EXPECT_LT(*f.script->requests.back().deadline, 30s) << c.name;
    }
  }
}

TEST(SyntheticsApiCallTest, CertificateEntranceNeedsItsClient) {
  SyntheticsFixture f;
  auto api = f.make();
  ASSERT_TRUE(api);
  CallResult r = api->apiCall(SyntheticsApiAuthType::Cert, "/x", nullptr, "GET", std::nullopt);
  EXPECT_EQ(r.error, "logic error - the API client is not ready");
  EXPECT_TRUE(f.script->requests.empty());
}

TEST(SyntheticsApiTransportTest, TokenEntranceTrust) {
  struct Case {
    const char *name;
    std::string bundle;
    bool wantClient;
    TrustRoots wantRoots;
    std::string wantRootsPem;
  };
  const std::string pem = kiv::testing::ReadFile(KIV_BINARY_DIR "/sandbox-ca/ca.pem");
  ASSERT_FALSE(pem.empty());
  const std::string broken = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  const std::string notACertificate =
      "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n";
  const Case cases[] = {
      {"no bundle", "", true, TrustRoots::Platform, ""},
      {"one certificate", pem, true, TrustRoots::Pem, pem},
      // Blocks that are not certificates are passed over, as they would be by the platform's
      // own bundle reader; the TLS library would otherwise refuse the whole bundle.
      {"broken blocks before a certificate", broken + notACertificate + key + pem, true,
       TrustRoots::Pem, pem},
      {"only a broken block", broken, false, TrustRoots::Platform, ""},
      {"plain text", "just text", false, TrustRoots::Platform, ""},
  };
  for (const auto &c : cases) {
    SyntheticsFixture f;
    f.cfg.synthetics.apiCaBundle = c.bundle;
    auto api = f.make();
    EXPECT_EQ(api != nullptr, c.wantClient) << c.name;
    if (c.wantClient) {
      EXPECT_EQ(f.script->settings.at(0).roots, c.wantRoots) << c.name;
      EXPECT_EQ(f.script->settings.at(0).rootsPem, c.wantRootsPem) << c.name;
    } else {
      EXPECT_TRUE(Logged("ERROR", "cannot parse the synthetics API CA bundle"));
    }
  }
}

TEST(SyntheticsApiLocationTest, NothingIsAskedWithoutIdentityFiles) {
  SyntheticsFixture f;
  auto api = f.make();
  ASSERT_TRUE(api);
  EXPECT_FALSE(api->GetLocation());
  EXPECT_TRUE(api->Sanity());
  f.cfg.type.synthetics = false;
  EXPECT_TRUE(api->EndInstallation(true));
  f.cfg.type.isPublic = true;
  EXPECT_TRUE(api->GetInstallationData());
  EXPECT_TRUE(f.script->requests.empty());
}

// A refused location file stops every call that names the location, with its reason.
TEST(SyntheticsApiLocationTest, RefusedLocationFileStopsTheCalls) {
  SyntheticsFixture f;
  f.cfg.locationRefusal = "cannot read the location identity file: /x/location.txt: a link";
  auto api = f.make();
  ASSERT_TRUE(api);
  EXPECT_FALSE(api->GetLocation());
  EXPECT_FALSE(api->GetInstallationData());
  EXPECT_FALSE(api->EndInstallation(true));
  EXPECT_TRUE(Logged("ERROR", f.cfg.locationRefusal));
  EXPECT_TRUE(f.script->requests.empty());
}

TEST(SyntheticsApiFormTest, ReportDateAndQuery) {
  using std::chrono::system_clock;
  // 2024-02-29 12:34:56 UTC
  const auto base = system_clock::time_point(std::chrono::seconds(1709210096));
  struct Case {
    system_clock::time_point t;
    std::string want;
  };
  const Case cases[] = {
      {base, "2024-02-29 12:34:56 +0000 UTC"},
      {base + 120ms, "2024-02-29 12:34:56.12 +0000 UTC"},
      {base + 1ns, "2024-02-29 12:34:56.000000001 +0000 UTC"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(ReportDate(c.t), c.want);
  }
  EXPECT_EQ(EncodeQuery({{"version", {"7"}}, {"a b", {"x&y"}}}), "a+b=x%26y&version=7");
  EXPECT_EQ(host::JoinPath("/station/api/v1/location", ""), "/station/api/v1/location");
}

} // namespace
} // namespace kiv::api
