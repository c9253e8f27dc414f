#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/api/synthetics_api.h"
#include "app/api/tls_material.h"
#include "app/build/embedded_files.h"
#include "app/host/process_runner.h"
#include "app/identity/identity.h"
#include "sandbox_control.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace kiv::api {
namespace {

using namespace std::chrono_literals;
using kiv::testing::Logged;
using kiv::testing::StandIns;

struct SyntheticsSandbox : ::testing::Test {
  kiv::testing::TempDir dir;
  config::Configuration cfg;
  std::unique_ptr<SyntheticsApi> api;
  RetryParts retry;

  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    StandIns::Reset();
    cfg.application.installationPath = dir.path().string();
    cfg.type.synthetics = true;
    cfg.type.hq = "devlab";
    cfg.type.engine = "podman";
    cfg.synthetics.apiUrlToken = kiv::testing::kTokenEntranceUrl;
    cfg.synthetics.apiUrlCert = kiv::testing::kCertEntranceUrl;
    auto bundle = build::FindEmbedded("config/hq_devlab.pem");
    ASSERT_TRUE(bundle.has_value());
    cfg.synthetics.apiCaBundle = std::string(*bundle);
    cfg.station.oneTimeToken = "sandbox-ott";
    ASSERT_EQ(::mkdir((dir.path() / "identity").c_str(), 0755), 0);
  }
  SyntheticsApi *getApi() {
    if (!api) {
      api = CreateSyntheticsApi(cfg, 30s, MakeCurlClient, retry, [] { return "Sandbox OS 1"; });
    }
    return api.get();
  }
  std::filesystem::path file(const char *name) const { return dir.path() / "identity" / name; }
  bool logStarts(const std::string &level, const std::string &prefix) {
    return kiv::testing::CapturedText().find(level + "\t" + prefix) != std::string::npos;
  }
};

struct stat StatOf(const std::filesystem::path &p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

TEST_F(SyntheticsSandbox, IdentityRequestThenCertificateEntrance) {
  identity::Identity id(cfg, [this] { return getApi(); });
  ASSERT_TRUE(id.Check());
  ASSERT_TRUE(id.Load()) << kiv::testing::CapturedText();
  EXPECT_TRUE(id.hasCertificates);
  EXPECT_EQ(cfg.station.locationId, "sandbox-location");

  // Files, modes and owners.
  struct Want {
    const char *name;
    mode_t mode;
    bool stationOwned;
  };
  for (const Want &w : {Want{"key.pem", 0600, true}, Want{"cert.pem", 0644, true},
                        Want{"ca.pem", 0644, true}, Want{"location.txt", 0644, false}}) {
    struct stat st = StatOf(file(w.name));
    EXPECT_EQ(st.st_mode & 0777, w.mode) << w.name;
    EXPECT_EQ(st.st_uid, w.stationOwned ? 1010u : ::getuid()) << w.name;
    EXPECT_EQ(st.st_gid, w.stationOwned ? 1010u : ::getgid()) << w.name;
  }
  EXPECT_EQ(kiv::testing::ReadFile(file("location.txt")), "sandbox-location");
  EXPECT_EQ(kiv::testing::ReadFile(file("key.pem")).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  std::string chain = kiv::testing::ReadFile(file("cert.pem"));
  EXPECT_EQ(CountPemCertificates(chain), 2) << "the chain, not the bare certificate";
  EXPECT_EQ(kiv::testing::ReadFile(file("ca.pem")), cfg.synthetics.apiCaBundle);

  // The request the identity service received verifies and names only the workload.
  auto requests = StandIns::State()["requests"];
  ASSERT_FALSE(requests.empty());
  auto sent = nlohmann::json::parse(requests.back()["body"].get<std::string>());
  EXPECT_EQ(sent["token"], "sandbox-ott");
  EXPECT_EQ(sent["requested_ttl_seconds"], 31400000);
  kiv::testing::WriteFile(dir / "req.pem", sent["csr_pem"].get<std::string>());
  auto verify = host::SystemProcessRunner().Run(
      {{"openssl", "req", "-verify", "-noout", "-subject", "-in", (dir / "req.pem").string()},
       "",
       {}});
  EXPECT_TRUE(verify.Ok()) << verify.errorOutput;
  EXPECT_EQ(verify.output, "subject=CN = synthetics-workload\n");
  EXPECT_NE(verify.errorOutput.find("verify OK"), std::string::npos) << verify.errorOutput;

  // The certificate entrance takes the new files.
  ASSERT_TRUE(getApi()->GetLocation()) << kiv::testing::CapturedText();
  EXPECT_EQ(cfg.station.locationName, "Sandbox location");
  ASSERT_TRUE(getApi()->GetInstallationData());
  EXPECT_EQ(cfg.station.agents.webdriver, 1);
  EXPECT_EQ(cfg.station.agents.tls, 3);
  EXPECT_EQ(cfg.station.agents.fpm, 0);
  ASSERT_TRUE(getApi()->EndInstallation(false)) << kiv::testing::CapturedText();
  auto state = StandIns::State();
  auto patch = state["requests"].back();
  EXPECT_EQ(patch["method"], "PATCH");
  EXPECT_EQ(patch["path"], "/station/api/v1/location/sandbox-location?version=7");
  auto location = state["locations"]["sandbox-location"];
  EXPECT_EQ(location["version"], 8);
  EXPECT_EQ(location["metadata"]["owner"], nlohmann::json({{"team", "sandbox"}}))
      << "kept across read and write";
  EXPECT_EQ(location["metadata"]["installation"]["engine"], "podman");
  EXPECT_EQ(location["metadata"]["installation"]["osVersion"], "Sandbox OS 1");
  EXPECT_EQ(location["metadata"]["installation"]["agents"]["tls"], 3);

  // A second installer run finds the files and refuses a token.
  identity::Identity again(cfg, [this] { return getApi(); });
  EXPECT_TRUE(again.hasCertificates);
  EXPECT_FALSE(again.Check());
}

TEST_F(SyntheticsSandbox, CertificateEntranceStatuses) {
  identity::Identity id(cfg, [this] { return getApi(); });
  ASSERT_TRUE(id.Load()) << kiv::testing::CapturedText();
  struct Case {
    const char *name;
    std::string locationId;
    nlohmann::json fault;
    std::string wantWarning;
  };
  const Case cases[] = {
      {"unknown location", "nope", nullptr,
       "cannot read current station details from the synthetics API: synthetics API rejected "
       "request with code 404"},
      {"403",
       "sandbox-location",
       {{"status", 403}},
       "cannot read current station details from the synthetics API: synthetics API rejected "
       "request with code 403"},
      {"302",
       "sandbox-location",
       {{"redirect", true}},
       "cannot read current station details from the synthetics API: request to synthetics API "
       "failed with status: "
       "302 Found"},
  };
  for (const auto &c : cases) {
    StandIns::Reset();
    if (!c.fault.is_null()) {
      StandIns::Set({{"faults", {{"cert", c.fault}}}});
    }
    cfg.station.locationId = c.locationId;
    EXPECT_FALSE(getApi()->GetLocation()) << c.name;
    EXPECT_FALSE(getApi()->Sanity()) << c.name;
    EXPECT_TRUE(Logged("WARN", c.wantWarning)) << c.name << "\n" << kiv::testing::CapturedText();
  }
  // 201 counts as success at this entrance; a stale version is refused by the service.
  StandIns::Reset();
  cfg.station.locationId = "sandbox-location";
  ASSERT_TRUE(getApi()->GetLocation());
  auto location = StandIns::State()["locations"]["sandbox-location"];
  location["version"] = 9;
  StandIns::Set({{"locations", {{"sandbox-location", location}}}});
  EXPECT_FALSE(getApi()->EndInstallation(true));
  EXPECT_TRUE(Logged(
      "WARN", "cannot report the synthetics installation details: request to synthetics API failed "
              "with status: 409 Conflict"))
      << kiv::testing::CapturedText();
  StandIns::Set({{"faults", {{"cert", {{"status", 201}}}}}});
  EXPECT_TRUE(getApi()->EndInstallation(true));
}

TEST_F(SyntheticsSandbox, EmptyLocationId) {
  StandIns::Set({{"oneTimeTokens", {{"sandbox-ott", {{"siId", ""}}}}}});
  identity::Identity id(cfg, [this] { return getApi(); });
  EXPECT_FALSE(id.Load());
  EXPECT_TRUE(Logged("ERROR", "the location ID is empty"));
  EXPECT_TRUE(std::filesystem::exists(file("key.pem")));
  EXPECT_FALSE(std::filesystem::exists(file("cert.pem")));
  EXPECT_EQ(cfg.station.locationId, "");
}

TEST_F(SyntheticsSandbox, ExpiredClientCertificate) {
  StandIns::Set(
      {{"oneTimeTokens", {{"sandbox-ott", {{"siId", "sandbox-location"}, {"expired", true}}}}}});
  identity::Identity id(cfg, [this] { return getApi(); });
  EXPECT_FALSE(id.Load());
  const std::string expired =
      "client certificate expired on 2020-01-02T00:00:00Z. You need to remove directory " +
      (dir.path() / "identity").string() +
      ", generate a new one-time token and run the installer again with -o token";
  EXPECT_TRUE(Logged("ERROR", expired)) << kiv::testing::CapturedText();
  EXPECT_TRUE(
      Logged("ERROR", "cannot use the received certificates to communicate with Synthetics API"));
  // With all four files in place, no client can be made at all.
  EXPECT_EQ(CreateSyntheticsApi(cfg, 30s, MakeCurlClient, {}, {}), nullptr);
}

TEST_F(SyntheticsSandbox, TokenEntranceTrustsOnlyTheBundle) {
  // A CA the sandbox did not sign with: the sandbox CA in the platform store must not count.
  auto made = host::SystemProcessRunner().Run(
      {{"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-subj", "/CN=other", "-keyout", (dir / "other.key").string(), "-out",
        (dir / "other.pem").string()},
       "",
       {}});
  ASSERT_TRUE(made.Ok()) << made.errorOutput;
  cfg.synthetics.apiCaBundle = kiv::testing::ReadFile(dir / "other.pem");
  kiv::testing::FakeClock clock; // a refused handshake is retried like any transport failure
  retry = RetryParts{&clock, [&] { return std::make_unique<kiv::testing::FakeTimer>(clock); }, {}};
  IdentityCsrResponse r = getApi()->CsrRequest("csr");
  EXPECT_TRUE(r.svid_cert_pem.empty());
  EXPECT_TRUE(logStarts(
      "ERROR", "cannot request the identity certificate: request to synthetics API timed out: "))
      << kiv::testing::CapturedText();
  EXPECT_NE(kiv::testing::CapturedText().find("certificate"), std::string::npos)
      << kiv::testing::CapturedText();
  EXPECT_EQ(StandIns::State()["requests"].size(), 0u);
}

TEST_F(SyntheticsSandbox, RefusedConnectionsAreRetriedOnAFakeClock) {
  kiv::testing::FakeClock clock;
  std::vector<backoff::Duration> waits;
  retry =
      RetryParts{&clock, [&] { return std::make_unique<kiv::testing::FakeTimer>(clock, &waits); },
                 [] { return uint64_t{0}; }};
  cfg.synthetics.apiUrlToken = kiv::testing::kClosedPortUrl;
  IdentityCsrResponse r = getApi()->CsrRequest("csr");
  EXPECT_TRUE(r.si_id.empty());
  EXPECT_TRUE(logStarts(
      "ERROR", "cannot request the identity certificate: request to synthetics API timed out: "))
      << kiv::testing::CapturedText();
  // Waits of 0.5, 0.5, 1, 2, 4, 5, 5, 5, 5 seconds fill 28 of the 30 seconds: ten attempts.
  size_t attempts = 0;
  for (const auto &line : kiv::log::Get().Captured()) {
    attempts += line.find("DEBUG\tsending request to devlab synthetics API via APM GW: ") == 0;
  }
  EXPECT_EQ(attempts, 10u);
  EXPECT_EQ(waits.size(), 10u);
}

} // namespace
} // namespace kiv::api
