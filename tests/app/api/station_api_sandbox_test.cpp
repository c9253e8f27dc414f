#include <gtest/gtest.h>

#include <cstdlib>

#include "app/api/station_api.h"
#include "sandbox_control.h"
#include "support/capture_logger.h"

namespace kiv::api {
namespace {

using namespace std::chrono_literals;
using kiv::testing::Logged;
using kiv::testing::StandIns;

// The client works on this cfg itself, not on a copy: answers land in it, and later changes to it
// affect the next call.
struct StationSandbox : ::testing::Test {
  config::Configuration cfg;
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    StandIns::Reset();
    cfg.kiv.apiUrl = kiv::testing::kStationApiUrl;
    cfg.station.token = "kivsandbox-station-0001-token";
    cfg.type.engine = "docker";
  }
  std::unique_ptr<Api> make(std::chrono::nanoseconds timeout = 30s) {
    return PrepareApi(cfg, timeout, MakeCurlClient, [] { return "Sandbox OS 1"; });
  }
  void useProxy(const std::string &password) {
    cfg.network.proxy.url = kiv::testing::kProxyUrl;
    cfg.network.proxy.username = kiv::testing::kProxyUser;
    cfg.network.proxy.password = password;
  }
  // Looks for the level, a tab and the beginning of the message, for errors whose tail comes from
  // a library.
  bool logStarts(const std::string &level, const std::string &prefix) {
    return kiv::testing::CapturedText().find(level + "\t" + prefix) != std::string::npos;
  }
};

// Follows one station through its life, so the order counts: installation in progress, then
// active, then planned again after the uninstall.
TEST_F(StationSandbox, EveryOperationAgainstTheStandIn) {
  // Differs from the default of 30 seconds, so that the "45" in X-Request-Timeout below must come
  // from this argument.
  auto api = make(45s);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->GetLatestInstallerVersion(), "26.12.0");
  ASSERT_TRUE(api->GetInstallationData()) << kiv::testing::CapturedText();
  EXPECT_EQ(cfg.station.tunnelId, "sandbox-tunnel");
  EXPECT_EQ(cfg.station.agents.tls, 2);
  ASSERT_TRUE(cfg.station.metadata);
  EXPECT_TRUE(cfg.station.metadata->autoUpdate);
  EXPECT_EQ(cfg.station.metadata->proxySource, "sandbox");
  ASSERT_TRUE(api->StartInstallation());
  EXPECT_EQ(StandIns::State()["modes"]["kivsandbox-station-0001-token"],
            "installation-in-progress");
  cfg.Activate = true;
  ASSERT_TRUE(api->EndInstallation(true));
  // Taken before the uninstall, while end-install is still the last recorded request.
  auto state = StandIns::State();
  EXPECT_EQ(state["modes"]["kivsandbox-station-0001-token"], "active");
  auto end = state["requests"].back();
  EXPECT_EQ(end["path"], "/v3/stations/end-install?token=kivsandbox-station-0001-token");
  EXPECT_EQ(end["headers"]["X-Request-Timeout"], "45");
  EXPECT_EQ(end["headers"]["Content-Type"], "application/json");
  auto body = nlohmann::json::parse(end["body"].get<std::string>());
  EXPECT_EQ(body["osVersion"], "Sandbox OS 1");
  // The count went full circle: read from the installation data into cfg, then sent back in the
  // end-install body.
  EXPECT_EQ(body["agents"]["tls"], 2);
  ASSERT_TRUE(api->Uninstall()) << "204 passes where no body is read";
  EXPECT_EQ(StandIns::State()["modes"]["kivsandbox-station-0001-token"], "planned");
}

TEST_F(StationSandbox, FaultsAndStatuses) {
  struct Case {
    const char *name;
    nlohmann::json fault;
    std::string token;
    std::string wantError; // exact, or a prefix when it ends with ": "
  };
  const Case cases[] = {
      {"201",
       {{"status", 201}},
       "kivsandbox-station-0001-token",
       "cannot get the installation data: request to KIV API failed with status: 201 Created"},
      {"302 not followed",
       {{"redirect", true}},
       "kivsandbox-station-0001-token",
       "cannot get the installation data: request to KIV API failed with status: 302 Found"},
      {"403",
       {{"status", 403}},
       "kivsandbox-station-0001-token",
       "cannot get the installation data: invalid or expired token"},
      {"404",
       {{"status", 404}},
       "kivsandbox-station-0001-token",
       "cannot get the installation data: invalid or expired token"},
      {"unknown token", nullptr, "no-such-token",
       "cannot get the installation data: invalid or expired token"},
      {"malformed body",
       {{"malformed", true}},
       "kivsandbox-station-0001-token",
       "cannot parse the installation data: "},
      {"timeout",
       {{"delay", 3}},
       "kivsandbox-station-0001-token",
       "cannot get the installation data: request to KIV API timed out: "},
  };
  for (const auto &c : cases) {
    SetUp();
    if (!c.fault.is_null()) {
      StandIns::Set({{"faults", {{"station", c.fault}}}});
    }
    cfg.station.token = c.token;
    // One second is shorter than the 3 second delay of the timeout case, so the client gives up
    // first.
    auto api = make(1s);
    EXPECT_FALSE(api->GetInstallationData()) << c.name;
    // For example, "cannot parse the installation data: " is compared as a prefix, while "invalid
    // or expired token" has no such ending and must match in full.
    if (c.wantError.size() > 2 && c.wantError.substr(c.wantError.size() - 2) == ": ") {
      EXPECT_TRUE(logStarts("ERROR", c.wantError)) << c.name << "\n"
                                                   << kiv::testing::CapturedText();
    } else {
      EXPECT_TRUE(Logged("ERROR", c.wantError)) << c.name << "\n" << kiv::testing::CapturedText();
    }
  }
}

TEST_F(StationSandbox, EngineMismatch) {
  // Set replaces the whole "stations" part, so the station is read first and put back with only
  // its engine changed.
  auto station = StandIns::State()["stations"]["kivsandbox-station-0001-token"];
  station["engine"] = "podman";
  StandIns::Set({{"stations", {{"kivsandbox-station-0001-token", station}}}});
  auto api = make();
  EXPECT_FALSE(api->GetInstallationData());
  EXPECT_TRUE(Logged("ERROR", "this station should be using engine 'podman'"));
}

TEST_F(StationSandbox, ThroughTheAuthenticatedProxy) {
  useProxy(kiv::testing::kProxyPassword);
  auto api = make(30s);
  ASSERT_TRUE(api);
  EXPECT_TRUE(api->GetInstallationData()) << kiv::testing::CapturedText();

  StandIns::Set({{"faults", {{"station", {{"delay", 3}}}}}});
  // The timeout is given when a client is made, hence a second one; its error must also name the
  // proxy.
  auto slow = make(1s);
  EXPECT_FALSE(slow->GetInstallationData());
  EXPECT_TRUE(logStarts(
      "ERROR", "cannot get the installation data: request to KIV API via proxy timed out: "))
      << kiv::testing::CapturedText();
}

TEST_F(StationSandbox, ProxyComesOnlyFromTheConfiguration) {
  // Proxy variables of the environment must change nothing: a direct request stays direct, and
  // a configured proxy is used even for hosts the environment exempts.
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  // Nothing useful answers on port 1, so getting the version shows that the environment's proxy
  // was ignored.
  auto direct = make();
  EXPECT_EQ(direct->GetLatestInstallerVersion(), "26.12.0") << kiv::testing::CapturedText();

  // The wrong password makes the proxy refuse. If no_proxy were honoured, the request would go
  // direct and return a version instead of failing.
  useProxy("wrong-password");
  auto proxied = make();
  EXPECT_EQ(proxied->GetLatestInstallerVersion(), "");
  EXPECT_TRUE(
      logStarts("WARN", "cannot read the latest version: request to KIV API via proxy failed: "))
      << kiv::testing::CapturedText();
  // The variables belong to the whole process and would otherwise reach the tests that run after
  // this one.
  for (const char *v : {"https_proxy", "HTTPS_PROXY", "no_proxy"}) {
    ::unsetenv(v);
  }
}

} // namespace
} // namespace kiv::api
