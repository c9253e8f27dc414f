/*
 * Checks the station API client without a network: a scripted fake HTTP client hands out prepared
 * replies and records each request and the settings it was made with. Most tests are tables whose
 * cases build a fresh ApiFixture, so that no token, cached version or log text passes from one
 * case to the next. A test queues replies, calls the client, then compares the recorded request,
 * the changed configuration and the captured log. OperationsSendTheirRequests instead keeps one
 * fixture throughout, because each reply supplies the token for the next request.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/api/client_settings.h"
#include "app/api/json_fields.h"
#include "app/api/station_api.h"
#include "app/build/version.h"
#include "support/capture_logger.h"
#include "support/fake_http.h"

namespace kiv::api {
namespace {

using namespace std::chrono_literals;
using kiv::testing::FakeHttpScript;
using kiv::testing::Logged;

// A plain struct rather than a gtest fixture, so that a loop can build a new one for every case.
struct ApiFixture {
  config::Configuration cfg;
  // Shared with the fake client: the test queues replies here and finds the sent requests here
  // afterwards.
  std::shared_ptr<FakeHttpScript> script = std::make_shared<FakeHttpScript>();
  // Declared after cfg, and so destroyed before it; the client keeps using cfg, which is why tests
  // can change it after construction.
  std::unique_ptr<Api> api;

  explicit ApiFixture(std::chrono::nanoseconds timeout = 30s) {
    kiv::testing::InstallCapturingLogger();
    cfg.kiv.apiUrl = "https://api.example.test/v3";
    cfg.station.token = "tok-1";
    cfg.type.engine = "docker";
    api = PrepareApi(cfg, timeout, kiv::testing::FakeFactory(script),
                     [] { return "Debian GNU/Linux 12"; });
  }
  // Needs at least one recorded request, since back() on an empty vector is undefined.
  const HttpRequest &last() const { return script->requests.back(); }
  // Names are compared with exact case and the first match wins. The "<absent>" marker tells a
  // missing header from one with an empty value.
  std::string header(const std::string &name) const {
    for (const auto &[n, v] : last().headers) {
      if (n == name) {
        return v;
      }
    }
    return "<absent>";
  }
};

// The user name alone decides whether credentials are used: a password without a user is dropped,
// while a user with an empty password still counts. A proxy URL that cannot be parsed yields no
// client at all, rather than one that connects directly.
TEST(StationApiPrepareTest, ProxyAndTrustSettings) {
  struct Case {
    const char *name;
    std::string url, user, password;
    bool wantClient;
    std::string wantProxy;
    bool wantCredentials;
  };
  const Case cases[] = {
      {"no proxy", "", "u", "p", true, "", false},
      {"proxy without user", "http://127.0.0.1:3128", "", "p", true, "http://127.0.0.1:3128",
       false},
      {"proxy with user and empty password", "http://127.0.0.1:3128", "alice", "", true,
       "http://127.0.0.1:3128", true},
      {"unparsable proxy", "http://[bad", "", "", false, "", false},
      {"unparsable proxy with merged credentials", "http://alice:s3cr%2Ft@[bad", "alice", "s3cr/t",
       false, "", false},
  };
  for (const auto &c : cases) {
    kiv::testing::InstallCapturingLogger();
    config::Configuration cfg;
    // Filled by position: the URL comes first, the user and password last.
    cfg.network.proxy = {c.url, "", "", "", c.user, c.password};
    auto script = std::make_shared<FakeHttpScript>();
    auto api = PrepareApi(cfg, 45s, kiv::testing::FakeFactory(script), {});
    ASSERT_EQ(api != nullptr, c.wantClient) << c.name;
    if (!c.wantClient) {
      const std::string logged = kiv::testing::CapturedText();
      EXPECT_NE(logged.find("ERROR\tcannot parse the proxy url: "), std::string::npos) << c.name;
      // "s3cr" begins both the plain password "s3cr/t" and its escaped form "s3cr%2Ft", so one
      // search catches either in the log.
      if (!c.password.empty()) {
        EXPECT_EQ(logged.find("s3cr"), std::string::npos)
            << c.name << ": the password is not logged\n"
            << logged;
        EXPECT_NE(logged.find("alice:*****@"), std::string::npos) << c.name << "\n" << logged;
      }
      continue;
    }
    // at() throws if no client was ever made, so a missing factory call fails the test instead of
    // reading past the end.
    const auto &s = script->settings.at(0);
    EXPECT_EQ(s.proxyUrl, c.wantProxy) << c.name;
    EXPECT_EQ(s.proxyCredentials, c.wantCredentials) << c.name;
    if (c.wantCredentials) {
      EXPECT_EQ(s.proxyUsername, c.user);
      EXPECT_EQ(s.proxyPassword, c.password);
    }
    EXPECT_EQ(s.roots, TrustRoots::Platform) << c.name;
    EXPECT_EQ(s.timeout, 45s) << c.name;
  }
}

TEST(StationApiCallTest, UrlQueryAndHeaders) {
  struct Case {
    std::string base;
    std::chrono::nanoseconds timeout;
    std::string wantUrl;
    std::string wantTimeoutHeader;
  };
  // A trailing slash on the base does not double up in the result, and the header carries whole
  // seconds, cut and not rounded: 1500ms gives "1".
  const Case cases[] = {
      {"https://api.example.test/v3", 30s,
       "https://api.example.test/v3/stations/get-install?token=tok-1", "30"},
      {"https://api.example.test/v3/", 1500ms,
       "https://api.example.test/v3/stations/get-install?token=tok-1", "1"},
      {"https://api.example.test", 45s, "https://api.example.test/stations/get-install?token=tok-1",
       "45"},
  };
  for (const auto &c : cases) {
    ApiFixture f(c.timeout);
    // Set after the client was made, which works because the base URL is read from cfg at each
    // call.
    f.cfg.kiv.apiUrl = c.base;
    // No reply is queued and the result is ignored, as only the recorded request matters here.
    f.api->apiCall("/stations/get-install", "GET", "token=tok-1", std::string());
    EXPECT_EQ(f.last().url, c.wantUrl);
    EXPECT_EQ(f.header("X-Request-Timeout"), c.wantTimeoutHeader);
    EXPECT_EQ(f.header("Content-Type"), "application/json");
    EXPECT_EQ(f.header("Accept"), "application/json");
    EXPECT_EQ(f.last().method, "GET");
  }
}

TEST(JoinUrlTest, EndpointStaysInsideThePath) {
  struct Case {
    std::string base;
    std::string endpoint;
    std::string want;
  };
  // Surplus slashes at the joint collapse into one. Characters that would end the path are
  // escaped, so "?" becomes "%3f" and "#" becomes "%23". A percent sign that starts no valid
  // escape becomes "%25", as in "50%", while "%41" is already an escape and stays as it is.
  const Case cases[] = {
      {"https://h.test/v3", "/stations/latest", "https://h.test/v3/stations/latest"},
      {"https://h.test/v3//", "//stations/latest", "https://h.test/v3/stations/latest"},
      {"https://h.test", "/station/api/v1/location", "https://h.test/station/api/v1/location"},
      {"https://h.test/a%2Fb", "/x",
       "https://h.test/a%2fb/x"}, // escapes are kept (the URL library writes hex in lower case)
      // A location id from the service must not open a query, a fragment or break the URL.
      {"https://h.test", "/location/id?version=9", "https://h.test/location/id%3fversion=9"},
      {"https://h.test", "/location/a b#c", "https://h.test/location/a%20b%23c"},
      {"https://h.test", "/location/50%", "https://h.test/location/50%25"},
      {"https://h.test", "/location/%41:b@c", "https://h.test/location/%41:b@c"},
  };
  for (const auto &c : cases) {
    std::string out;
    std::string why;
    ASSERT_TRUE(JoinUrl(c.base, c.endpoint, out, &why)) << c.endpoint << ": " << why;
    EXPECT_EQ(out, c.want) << c.endpoint;
  }
  std::string out;
  std::string why;
  // An unclosed bracket makes the host invalid; the reason must quote the base URL that failed.
  EXPECT_FALSE(JoinUrl("https://[bad", "/x", out, &why));
  EXPECT_NE(why.find("parse \"https://[bad\""), std::string::npos) << why;
}

TEST(StationApiCallTest, StatusesAndTransportFailures) {
  struct Case {
    const char *name;
    bool responded;
    long status;
    std::string statusText;
    bool timedOut;
    bool proxy;
    bool wantOk;
    std::string wantError;
  };
  // Success is narrower than the 2xx range: 200 and 204 pass, 201 does not. 403 and 404 share one
  // message about the token, without the status. With no response at all, the message tells a
  // timeout from other failures and says whether a proxy was in use.
  const Case cases[] = {
      {"200", true, 200, "200 OK", false, false, true, ""},
      {"204", true, 204, "204 No Content", false, false, true, ""},
      {"201 fails", true, 201, "201 Created", false, false, false,
       "request to KIV API failed with status: 201 Created"},
      {"302 not followed", true, 302, "302 Found", false, false, false,
       "request to KIV API failed with status: 302 Found"},
      {"403", true, 403, "403 Forbidden", false, false, false, "invalid or expired token"},
      {"404", true, 404, "404 Not Found", false, false, false, "invalid or expired token"},
      {"timeout", false, 0, "", true, false, false, "request to KIV API timed out: boom"},
      {"timeout via proxy", false, 0, "", true, true, false,
       "request to KIV API via proxy timed out: boom"},
      {"refused via proxy", false, 0, "", false, true, false,
       "request to KIV API via proxy failed: boom"},
  };
  for (const auto &c : cases) {
    ApiFixture f;
    // The client already exists at this point, so the setting only changes the wording of the
    // error; nothing connects to this address.
    f.cfg.network.proxy.url = c.proxy ? "http://127.0.0.1:1" : "";
    if (c.responded) {
      f.script->Respond(c.status, c.statusText, "body");
    } else {
      f.script->Fail("boom", c.timedOut);
    }
    CallResult r = f.api->apiCall("/x", "POST", "", std::nullopt);
    EXPECT_EQ(r.ok, c.wantOk) << c.name;
    EXPECT_EQ(r.error, c.wantError) << c.name;
    if (c.wantOk) {
      EXPECT_EQ(r.body, "body") << c.name;
    }
  }
}

TEST(StationApiCallTest, TokenIsPercentEncodedInTheQuery) {
  struct Case {
    std::string token;
    std::string wantQuery;
  };
  // Unescaped, "&" would begin another parameter and "#" would cut the query short. Letters,
  // digits and "-_.~" pass unchanged, and an empty token still sends its parameter name.
  const Case cases[] = {
      {"AbC-123_x.y~z", "token=AbC-123_x.y~z"},
      {"a&b=c d#e", "token=a%26b%3Dc%20d%23e"},
      {"", "token="},
  };
  for (const auto &c : cases) {
    ApiFixture f;
    f.cfg.station.token = c.token;
    // The token in this reply replaces the one in cfg, so the check below reads the recorded URL,
    // which was built before that.
    f.script->Respond(200, "200 OK", R"({"token":"new"})");
    f.api->GetInstallationData();
    const std::string &url = f.last().url;
    EXPECT_EQ(url.substr(url.find('?') + 1), c.wantQuery) << c.token;
  }
}

// The cases also pin down how far a failed parse gets. Broken JSON or metadata leaves the old
// token in place. An engine mismatch is found later: the new token is already stored, but the
// engine and the agent counts are untouched.
TEST(StationApiInstallationTest, ParseInstallationData) {
  struct Case {
    const char *name;
    std::string configuredEngine;
    std::string body;
    bool useAgents;
    bool wantOk;
    std::string wantError;
    std::string wantToken;
    std::string wantEngine;
    int64_t wantWebdriver;
  };
  // A wanted webdriver count of 3 comes from the answer, -1 means agents were asked for but not
  // given, and 7 is the starting value left alone. A missing token is stored as empty, not
  // skipped. An empty configured engine takes the answer's; otherwise the two must be equal,
  // including case.
  const Case cases[] = {
      {"full answer", "docker",
       R"({"token":"t2","TUNNELID":"tun","engine":"docker","agents":{"webdriver":3},"installerMetadata":"{\"autoUpdate\":true}"})",
       true, true, "", "t2", "docker", 3},
      {"missing token and agents", "docker", R"({})", true, true, "", "", "docker", -1},
      {"agents ignored without useAgents", "docker", R"({"token":"t2","agents":{"webdriver":3}})",
       false, true, "", "t2", "docker", 7},
      {"engine adopted", "", R"({"token":"t2","engine":"podman"})", true, true, "", "t2", "podman",
       -1},
      {"engine mismatch", "docker", R"({"token":"t2","engine":"podman"})", true, false,
       "this station should be using engine 'podman'", "t2", "docker", 7},
      {"engine compared by case", "docker", R"({"token":"t2","engine":"Docker"})", true, false,
       "this station should be using engine 'Docker'", "t2", "docker", 7},
      {"metadata not an object", "docker", R"({"token":"t2","installerMetadata":"[1]"})", true,
       false, "", "old", "docker", 7},
      {"not JSON", "docker", R"(<html>)", true, false, "", "old", "docker", 7},
  };
  for (const auto &c : cases) {
    ApiFixture f;
    f.cfg.type.engine = c.configuredEngine;
    f.cfg.station.token = "old";
    f.cfg.station.agents.webdriver = 7;
    EXPECT_EQ(f.api->parseInstallationData(c.body, c.useAgents), c.wantOk) << c.name;
    // An empty wantError on a failing case means that its message is not compared.
    if (!c.wantError.empty()) {
      EXPECT_TRUE(Logged("ERROR", c.wantError)) << c.name << "\n" << kiv::testing::CapturedText();
    }
    EXPECT_EQ(f.cfg.station.token, c.wantToken) << c.name;
    EXPECT_EQ(f.cfg.type.engine, c.wantEngine) << c.name;
    EXPECT_EQ(f.cfg.station.agents.webdriver, c.wantWebdriver) << c.name;
  }
  {
    // installerMetadata is a string holding JSON of its own, so it is decoded a second time.
    // Fields it lacks, such as autoUpdate here, end up false.
    ApiFixture f;
    ASSERT_TRUE(f.api->parseInstallationData(
        R"({"token":"t","tunnelId":"tu","installerMetadata":"{\"autoScale\":true,\"proxySource\":\"env\"}"})",
        true));
    ASSERT_TRUE(f.cfg.station.metadata);
    EXPECT_TRUE(f.cfg.station.metadata->autoScale);
    EXPECT_EQ(f.cfg.station.metadata->proxySource, "env");
    EXPECT_FALSE(f.cfg.station.metadata->autoUpdate);
    EXPECT_EQ(f.cfg.station.tunnelId, "tu");
    EXPECT_EQ(f.cfg.station.agents.ccagent, -1);
  }
  {
    // The outer JSON is valid and only the inner text is not, so the error must name the metadata.
    ApiFixture f;
    EXPECT_FALSE(f.api->parseInstallationData(R"({"token":"t","installerMetadata":"nope"})", true));
    EXPECT_NE(kiv::testing::CapturedText().find("ERROR\tcannot parse the installation metadata: "),
              std::string::npos);
  }
}

// A public station, or one without the kiv type, reports success for the three installation calls
// and sends nothing. Uninstall looks at isPublic alone: the second case has kiv off and still
// sends its request.
TEST(StationApiInstallationTest, GuardsSendNothing) {
  struct Case {
    bool isPublic;
    bool kiv;
    bool wantUninstallRequest;
  };
  for (const Case &c :
       {Case{true, true, false}, Case{false, false, true}, Case{true, false, false}}) {
    ApiFixture f;
    f.cfg.type.isPublic = c.isPublic;
    f.cfg.type.kiv = c.kiv;
    EXPECT_TRUE(f.api->GetInstallationData());
    EXPECT_TRUE(f.api->StartInstallation());
    EXPECT_TRUE(f.api->EndInstallation(true));
    // Checked before Uninstall, so that the count below covers that call alone.
    EXPECT_TRUE(f.script->requests.empty());
    EXPECT_TRUE(f.api->Uninstall());
    EXPECT_EQ(f.script->requests.size(), c.wantUninstallRequest ? 1u : 0u);
  }
}

// The token moves along the chain: tok-1 is sent first, t2 from that reply appears in the
// end-install URL, and t3 and t4 follow from the later replies.
TEST(StationApiInstallationTest, OperationsSendTheirRequests) {
  ApiFixture f;
  // Eight different counts, so that two swapped fields would show in the end-install body below.
  f.cfg.station.agents = {1, 2, 3, 4, 5, 6, 7, 8};
  // The 9 for fpm is bait: the configured 2 must survive.
  f.script->Respond(200, "200 OK", R"({"token":"t2","tunnelId":"tun","agents":{"fpm":9}})");
  ASSERT_TRUE(f.api->StartInstallation());
  EXPECT_EQ(f.last().method, "POST");
  EXPECT_EQ(f.last().url, "https://api.example.test/v3/stations/start-install?token=tok-1");
  EXPECT_EQ(f.cfg.station.tunnelId, "tun");
  EXPECT_EQ(f.cfg.station.agents.fpm, 2) << "start-install does not take agent counts";

  f.cfg.Activate = true;
  f.script->Respond(200, "200 OK", R"({"token":"t3","tunnelId":"ignored"})");
  ASSERT_TRUE(f.api->EndInstallation(true));
  EXPECT_EQ(f.last().url, "https://api.example.test/v3/stations/end-install?token=t2");
  // Compared as text, so the order of the keys is fixed too. The version is taken from the build,
  // which keeps the test valid when it changes.
  EXPECT_EQ(
      *f.last().body,
      R"({"success":true,"activate":true,"statistics":false,"osVersion":"Debian GNU/Linux 12","version":")" +
          build::GetInfo().Version +
          R"(","message":"","agents":{"ccagent":1,"fpm":2,"jmeter2":3,"jmeter4":4,"jmeter5":5,"webdriver":6,"tls":7,"websocket":8}})");
  EXPECT_TRUE(Logged(
      "INFO", "finishing installation and switching the station to the active mode using the API"));
  EXPECT_EQ(f.cfg.station.token, "t3");
  EXPECT_EQ(f.cfg.station.tunnelId, "tun") << "end-install takes only the token";

  f.script->Respond(200, "200 OK", R"({"token":"t4"})");
  ASSERT_TRUE(f.api->EndInstallation(false));
  // Activate is still true in cfg, but a failed installation must not activate the station, so the
  // request says false.
  EXPECT_NE(f.last().body->find(R"("success":false,"activate":false)"), std::string::npos);
  EXPECT_TRUE(Logged(
      "INFO",
      "finishing installation and switching the station to the maintenance mode using the API"));

  // The status 204 passes as a call, yet this operation needs a JSON answer and so fails on the
  // missing body.
  f.script->Respond(204, "204 No Content", "");
  EXPECT_FALSE(f.api->EndInstallation(true)) << "an empty body does not decode";
  EXPECT_NE(
      kiv::testing::CapturedText().find("ERROR\tcannot parse the API end installation response: "),
      std::string::npos);

  f.script->Respond(404, "404 Not Found", "");
  EXPECT_FALSE(f.api->Uninstall());
  EXPECT_FALSE(f.last().body.has_value()) << "uninstall sends no body";
  EXPECT_TRUE(Logged("ERROR", "cannot uninstall the station: invalid or expired token"));

  f.script->Respond(403, "403 Forbidden", "");
  EXPECT_FALSE(f.api->GetInstallationData());
  EXPECT_TRUE(Logged("ERROR", "cannot get the installation data: invalid or expired token"));
}

// Replies are used in the order they were queued. The empty version is not cached, so the second
// call asks again; the third is served from the cache, which leaves two requests for three calls.
// The second reply also shows that "Version" is accepted for "version".
TEST(StationApiVersionTest, CachedOnceNonEmpty) {
  ApiFixture f;
  f.script->Respond(200, "200 OK", R"({"version":""})");
  f.script->Respond(200, "200 OK", R"({"Version":"26.12.1","installer":"x"})");
  EXPECT_EQ(f.api->GetLatestInstallerVersion(), "");
  EXPECT_EQ(f.api->GetLatestInstallerVersion(), "26.12.1");
  EXPECT_EQ(f.api->GetLatestInstallerVersion(), "26.12.1");
  EXPECT_EQ(f.script->requests.size(), 2u);
  EXPECT_EQ(f.last().url, "https://api.example.test/v3/stations/latest");
  EXPECT_FALSE(f.last().body.has_value());

  // A new fixture, because the first one would answer from its cache. A failed request is only a
  // warning, while an answer of the wrong type is an error; both return an empty version.
  ApiFixture g;
  g.script->Fail("refused", false);
  EXPECT_EQ(g.api->GetLatestInstallerVersion(), "");
  EXPECT_TRUE(Logged("WARN", "cannot read the latest version: request to KIV API failed: refused"));
  // The failure before was not cached, so this call sends a request and meets a number where a
  // string belongs.
  g.script->Respond(200, "200 OK", R"({"version":5})");
  EXPECT_EQ(g.api->GetLatestInstallerVersion(), "");
  EXPECT_NE(kiv::testing::CapturedText().find("ERROR\tcannot parse the API version response: "),
            std::string::npos);
}

TEST(JsonTextTest, HtmlCharactersAreEscaped) {
  // Any JSON parser turns these escapes back into the same characters, so the meaning of the text
  // does not change.
  EXPECT_EQ(DumpJson(Json{{"m", "<a&b>"}}), R"({"m":"\u003ca\u0026b\u003e"})");
}

} // namespace
} // namespace kiv::api
