/*
 * Tests the layers that build a Configuration: carried defaults, YAML overlays, environment
 * variables, the engine guess, the staging and headquarters files, and the final pass after
 * parsing. Each test starts from a default-constructed Configuration, runs one loader on it and
 * checks the changed members, the untouched ones and often the log. The captured log is shared by
 * the whole process, so it is cleared before each test and again in loops that check messages case
 * by case. Programs are replaced by fake runners, and headquarters files mostly by an in-memory
 * lookup.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <yaml-cpp/yaml.h>

#include "app/build/embedded_files.h"
#include "app/config/config.h"
#include "app/config/loading.h"
#include "app/config/yaml_layer.h"
#include "support/capture_logger.h"
#include "support/fake_process_runner.h"

namespace kiv::config {
namespace {

using kiv::testing::Logged;

class LoadingTest : public ::testing::Test {
protected:
  // Logged searches all that was captured so far, so a message left from an earlier test could
  // satisfy or break a check here.
  void SetUp() override { log::Get().ClearCaptured(); }
};

// Keys match without regard to case (KIV, REQUESTTIMEOUT), and unknown keys are skipped at the top
// level as well as inside a known section. A quoted number such as "2000" is accepted for an
// integer member.
TEST_F(LoadingTest, YamlLayerMergesMemberByMember) {
  Configuration cfg;
  cfg.kiv.apiUrl = "https://keep";
  cfg.Values = {"a=1", "b=2"};
  std::string why;
  ASSERT_TRUE(ApplyYaml(cfg, R"(
KIV:
  Registry: reg.example
  REQUESTTIMEOUT: 10s
application:
  userId: "2000"
  unknownMember: x
type:
  public: true
  synthetics: TRUE
Values: [c=3]
docker:
  versions:
    engine: 25.0
notAMember:
  deep: 1
)",
                        &why))
      << why;
  EXPECT_EQ(cfg.kiv.registry, "reg.example");
  EXPECT_EQ(cfg.kiv.requestTimeout, "10s");
  EXPECT_EQ(cfg.kiv.apiUrl, "https://keep");
  EXPECT_EQ(cfg.application.userId, 2000);
  // The text does not name groupId, so its default must survive although its sibling userId was
  // set.
  EXPECT_EQ(cfg.application.groupId, 1010);
  EXPECT_TRUE(cfg.type.isPublic);
  EXPECT_TRUE(cfg.type.synthetics);
  // A list replaces the earlier one as a whole: a=1 and b=2 are gone, not extended.
  EXPECT_EQ(cfg.Values, (std::vector<std::string>{"c=3"}));
  // The unquoted 25.0 must stay the text "25.0"; passing it through a number could shorten it to
  // 25. The api version beside it keeps its default.
  EXPECT_EQ(cfg.docker.versions->engine, "25.0");
  EXPECT_EQ(cfg.docker.versions->api, "1.41");
}

TEST_F(LoadingTest, YamlLayerRejectsBadScalarsAndChangesNothing) {
  // These are wrong scalars for an integer and a boolean, a scalar for a list, a list for a
  // section, a map for a scalar, a list at the top level, and a flow map that is never closed.
  const char *bad[] = {
      "application:\n  userId: ten\n",
      "type:\n  public: maybe\n",
      "Values: notalist\n",
      "kiv: [1, 2]\n",
      "kiv:\n  apiUrl: {a: b}\n",
      "- just\n- a list\n",
      "kiv: {apiUrl: x\n",
  };
  for (const char *text : bad) {
    Configuration cfg;
    cfg.kiv.apiUrl = "https://before";
    std::string why;
    EXPECT_FALSE(ApplyYaml(cfg, text, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
    // A refused text leaves the record as it was, so a caller can report the reason and still hold
    // usable values.
    EXPECT_EQ(cfg.kiv.apiUrl, "https://before") << text;
    EXPECT_EQ(cfg.application.userId, 1010) << text;
  }
}

// The versions are reached through a pointer, so a plain copy of the record could end up pointing
// at the same object. Applying a layer must give cfg its own versions, or the write of 9.9 would
// show up in the copy taken before.
TEST_F(LoadingTest, YamlLayerDoesNotShareEngineVersionsWithCopies) {
  Configuration cfg;
  Configuration before = cfg;
  std::string why;
  ASSERT_TRUE(ApplyYaml(cfg, "podman:\n  versions:\n    api: '9.9'\n", &why));
  EXPECT_EQ(cfg.podman.versions->api, "9.9");
  EXPECT_EQ(before.podman.versions->api, "5.2.1");
}

// The values set first are deliberately different from the defaults, which shows that loadDefault
// overwrites them. The host name is input rather than output: it becomes the default location
// name.
TEST_F(LoadingTest, DefaultsComeFromTheCarriedFile) {
  Configuration cfg;
  cfg.osHostName = "station-host";
  cfg.general.Installed = true;
  cfg.type.environment = "development";
  cfg.application.installationPath = "/elsewhere";
  ASSERT_TRUE(loadDefault(cfg));
  EXPECT_FALSE(cfg.general.Installed);
  EXPECT_EQ(cfg.type.environment, "production");
  EXPECT_EQ(cfg.station.locationName, "station-host");
  EXPECT_EQ(cfg.application.installationPath, "/opt/kiv");
  EXPECT_EQ(cfg.kiv.requestTimeout, "30s");
  EXPECT_FALSE(cfg.kiv.apiUrl.empty());
  EXPECT_FALSE(cfg.kiv.registry.empty());
  EXPECT_EQ(cfg.docker.versions->containerd, "1.6.6");
  EXPECT_EQ(cfg.podman.versions->containerd, "");
  EXPECT_EQ(cfg.identity.ttl, 31400000);
}

TEST_F(LoadingTest, EngineGuess) {
  struct Case {
    bool docker;
    bool podman;
    std::string start;
    std::string want;
    std::string info; // expected info line, empty for none
  };
  // A single available engine wins even over a different preset, as in the second case, where
  // docker becomes podman. With both present the preset stays, and with none the engine ends up
  // empty without an info line. The guess succeeds in all four cases.
  const Case cases[] = {
      {true, false, "", "docker", "using the only available engine - docker"},
      {false, true, "docker", "podman", "using the only available engine - podman"},
      {true, true, "podman", "podman", "detected both docker and podman, cannot guess the engine"},
      {false, false, "", "", ""},
  };
  for (const auto &c : cases) {
    log::Get().ClearCaptured();
    // The runner is not passed to loadGuess, so it must exist before the call and stay alive
    // during it. A new one for each case starts without the answers of the case before.
    kiv::testing::FakeProcessRunner runner;
    if (c.docker) {
      runner.Answer("docker --version", 0, "Docker version 28.2.2, build e6534b4\n");
    }
    if (c.podman) {
      runner.Answer("podman --version", 0, "podman version 4.3.1\n");
    }
    Configuration cfg;
    cfg.type.engine = c.start;
    EXPECT_TRUE(loadGuess(cfg));
    EXPECT_EQ(cfg.type.engine, c.want);
    if (!c.info.empty()) {
      EXPECT_TRUE(Logged("INFO", c.info)) << kiv::testing::CapturedText();
    }
    // The answer ends in a newline but the expected message does not: the version output is
    // trimmed before it is logged.
    EXPECT_EQ(Logged("DEBUG", "docker is available: Docker version 28.2.2, build e6534b4"),
              c.docker);
    EXPECT_EQ(Logged("DEBUG", "docker is not available"), !c.docker);
  }
}

// A program that can be started but exits with 1 counts as missing. Docker is therefore ruled out
// here, and podman is the only engine left.
TEST_F(LoadingTest, EngineGuessNeedsStatusZero) {
  kiv::testing::FakeProcessRunner runner;
  runner.Answer("docker --version", 1, "");
  runner.Answer("podman --version", 0, "podman version 4.3.1");
  Configuration cfg;
  loadGuess(cfg);
  EXPECT_EQ(cfg.type.engine, "podman");
}

// Answers a batch of requests last one first, as if the later probe finished earlier, and records
// each batch so a test sees which requests were handed over together.
class ReversingRunner : public kiv::testing::FakeProcessRunner {
public:
  std::vector<std::vector<std::string>> batches;

  // Results are stored at the index of their request although the work runs backwards, because the
  // caller matches them by position. Appending them as they finish would hand the podman answer to
  // docker.
  std::vector<host::ProcessResult>
  RunAll(const std::vector<host::ProcessRequest> &requests) override {
    std::vector<std::string> batch;
    for (const auto &r : requests) {
      std::string line;
      for (const auto &a : r.argv) {
        // The space goes only between arguments, so the line has the same form as the keys given
        // to Answer, for example "docker --version".
        line += (line.empty() ? "" : " ") + a;
      }
      batch.push_back(line);
    }
    batches.push_back(batch);
    std::vector<host::ProcessResult> results(requests.size());
    // The test reads i before lowering it, so two requests run as 1 and then 0, and an empty batch
    // runs nothing. The unsigned index is never used after wrapping.
    for (size_t i = requests.size(); i-- > 0;) {
      results[i] = Run(requests[i]);
    }
    return results;
  }
};

// Both probes must be handed over in one batch, and the log must name docker first whatever order
// they finish in.
TEST_F(LoadingTest, EngineProbesGoTogetherAndReportDockerFirst) {
  const std::string dockerYes = "DEBUG\tdocker is available: Docker version 28.2.2, build e6534b4";
  const std::string dockerNo = "DEBUG\tdocker is not available";
  const std::string podmanYes = "DEBUG\tpodman is available: podman version 4.3.1";
  const std::string podmanNo = "DEBUG\tpodman is not available";
  struct Case {
    int docker; // exit status, or -1 for a program that is not there
    int podman;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {0, -1, {dockerYes, podmanNo, "INFO\tusing the only available engine - docker"}},
      {-1, 0, {dockerNo, podmanYes, "INFO\tusing the only available engine - podman"}},
      {0,
       0,
       {dockerYes, podmanYes, "INFO\tdetected both docker and podman, cannot guess the engine"}},
      {-1, -1, {dockerNo, podmanNo}},
      {1, 0, {dockerNo, podmanYes, "INFO\tusing the only available engine - podman"}},
  };
  for (const auto &c : cases) {
    log::Get().ClearCaptured();
    ReversingRunner runner;
    // A status of -1 registers no answer, which is how the fake stands for a program that is not
    // installed. A status of 1 does register one, so the last case covers a program that runs and
    // fails.
    if (c.docker >= 0) {
      runner.Answer("docker --version", c.docker, "Docker version 28.2.2, build e6534b4\n");
    }
    if (c.podman >= 0) {
      runner.Answer("podman --version", c.podman, "podman version 4.3.1\n");
    }
    Configuration cfg;
    EXPECT_TRUE(loadGuess(cfg));
    EXPECT_EQ(runner.batches,
              (std::vector<std::vector<std::string>>{{"docker --version", "podman --version"}}));
    // Confirms that podman really ran first; without this the check of the log order below would
    // prove nothing.
    EXPECT_EQ(runner.calls, (std::vector<std::string>{"podman --version", "docker --version"}));
    // The whole log is compared, so an extra line or docker and podman swapped fails as well as a
    // missing line.
    EXPECT_EQ(log::Get().Captured(), c.lines);
  }
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
  // A null value removes the variable, while an empty string sets it to empty; the loader treats
  // the two differently.
  void Set(const std::string &name, const char *value) {
    // Only the first Set for a name records the old value. KIV_PROXY_URL is set twice below, and
    // saving again on the second call would restore the test's own state instead of the one found
    // at the start.
    if (!saved_.count(name)) {
      const char *old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Restoring in the destructor also covers a failed ASSERT, which returns from the test early.
  ~ScopedEnv() {
    for (const auto &[n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(LoadingTest, EnvironmentVariablesReplacePresentMembersOnly) {
  ScopedEnv env;
  // Variables set on the machine running the test would otherwise leak into the members expected
  // to stay unchanged.
  for (const char *n :
       {"KIV_REGISTRY", "KIV_REGISTRY_USERNAME", "KIV_REGISTRY_PASSWORD", "KIV_PROXY_URL",
        "KIV_PROXY_USERNAME", "KIV_PROXY_PASSWORD", "KIV_TUNNEL_SERVERS", "KIV_API_URL",
        "KIV_ASYNC_URL", "KIV_TOKEN", "KIV_ONE_TIME_TOKEN", "KIV_REQUEST_TIMEOUT",
        "KIV_SYNTHETICS_REQUEST_TIMEOUT"}) {
    env.Set(n, nullptr);
  }
  env.Set("KIV_SYNTHETICS_REQUEST_TIMEOUT", "5s");
  env.Set("KIV_PROXY_URL", "");
  env.Set("KIV_REGISTRY", "registry.example");
  env.Set("KIV_API_URL", "https://api.example/v3");
  env.Set("KIV_TOKEN", "station-token");
  env.Set("KIV_ONE_TIME_TOKEN", "one-time");
  Configuration cfg;
  cfg.network.proxy.url = "http://proxy:3128";
  cfg.network.proxy.username = "keep";
  cfg.kiv.tunnelServers = "t1,t2";
  ASSERT_TRUE(loadEnvironment(cfg));
  // A variable that is set but empty counts as present and clears the member. The unset
  // KIV_PROXY_USERNAME leaves "keep" in place.
  EXPECT_EQ(cfg.network.proxy.url, "");
  EXPECT_EQ(cfg.network.proxy.username, "keep");
  EXPECT_EQ(cfg.kiv.registry, "registry.example");
  EXPECT_EQ(cfg.kiv.apiUrl, "https://api.example/v3");
  EXPECT_EQ(cfg.kiv.tunnelServers, "t1,t2");
  EXPECT_EQ(cfg.station.token, "station-token");
  EXPECT_EQ(cfg.station.oneTimeToken, "one-time");
  EXPECT_EQ(cfg.synthetics.requestTimeout, "5s");
  // The two timeouts are separate: the 5s meant for synthetics must not reach this default.
  EXPECT_EQ(cfg.kiv.requestTimeout, "30s");
  EXPECT_TRUE(Logged("DEBUG", "using value of the environment variable KIV_PROXY_URL"));
  EXPECT_FALSE(Logged("DEBUG", "using value of the environment variable KIV_TUNNEL_SERVERS"));
}

TEST_F(LoadingTest, StagingLayer) {
  auto text = build::FindEmbedded("config/config_staging.yaml");
  ASSERT_TRUE(text);
  // The expected URL is read from the carried file itself, so the test holds when that file
  // changes.
  YAML::Node staging = YAML::Load(std::string(*text));

  Configuration off;
  off.kiv.apiUrl = "https://production";
  EXPECT_TRUE(LoadStaging(off));
  EXPECT_EQ(off.kiv.apiUrl, "https://production");

  Configuration on;
  on.type.staging = true;
  on.kiv.apiUrl = "https://production";
  // Applied twice in a row, the layer must succeed both times and end with the same URL.
  EXPECT_TRUE(LoadStaging(on));
  EXPECT_TRUE(LoadStaging(on));
  EXPECT_EQ(on.kiv.apiUrl, staging["kiv"]["apiUrl"].as<std::string>());
  EXPECT_TRUE(Logged("INFO", "applying staging configuration"));
}

TEST_F(LoadingTest, HeadquartersLayer) {
  // Alpha has a certificate file and beta has none. Beta also spells its keys in another case,
  // half lacks the certificate URL, and broken does not parse.
  const std::map<std::string, std::string> files = {
      {"config/hq_alpha.yaml", "synthetics:\n  apiUrlToken: https://t\n  apiUrlCert: https://c\n"},
      {"config/hq_alpha.pem", "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n"},
      {"config/hq_beta.yaml", "Synthetics:\n  APIURLTOKEN: https://t2\n  apiUrlCert: https://c2\n"},
      {"config/hq_half.yaml", "synthetics:\n  apiUrlToken: https://t3\n"},
      {"config/hq_broken.yaml", "synthetics: [\n"},
  };
  // The returned views point into the strings held by files, so the map must outlive each use of
  // the lookup. An absent name gives nullopt, which is different from an empty file.
  EmbeddedLookup lookup = [&](std::string_view name) -> std::optional<std::string_view> {
    auto it = files.find(std::string(name));
    if (it == files.end()) {
      return std::nullopt;
    }
    return std::string_view(it->second);
  };
  struct Case {
    std::string hq;
    bool ok;
    std::string error;
    std::string token;
    bool bundle;
  };
  const Case cases[] = {
      {"alpha", true, "", "https://t", true},
      {"beta", true, "", "https://t2", false},
      {"", false, "headquarters not selected, use --hq", "", false},
      {"nowhere", false, "cannot read 'nowhere' headquarters configuration", "", false},
      {"half", false, "missing synthetics API url configuration", "", false},
  };
  for (const auto &c : cases) {
    log::Get().ClearCaptured();
    Configuration cfg;
    cfg.type.synthetics = true;
    cfg.type.hq = c.hq;
    // A leftover bundle shows whether the loader resets it: for beta, which has no certificate
    // file, it must end up empty rather than keep this text.
    cfg.synthetics.apiCaBundle = "stale bundle";
    EXPECT_EQ(LoadHqFrom(cfg, lookup), c.ok) << c.hq;
    if (!c.ok) {
      EXPECT_TRUE(Logged("ERROR", c.error)) << kiv::testing::CapturedText();
      continue;
    }
    EXPECT_EQ(cfg.synthetics.apiUrlToken, c.token);
    EXPECT_EQ(cfg.synthetics.apiCaBundle.empty(), !c.bundle) << c.hq;
    if (c.bundle) {
      EXPECT_EQ(cfg.synthetics.apiCaBundle, files.at("config/hq_alpha.pem"));
    }
  }

  log::Get().ClearCaptured();
  Configuration broken;
  broken.type.synthetics = true;
  broken.type.hq = "broken";
  EXPECT_FALSE(LoadHqFrom(broken, lookup));
  // The parser's own words follow this prefix, so the test searches for the start of the message
  // instead of comparing all of it.
  EXPECT_NE(kiv::testing::CapturedText().find(
                "ERROR\tcannot parse 'broken' headquarters configuration: "),
            std::string::npos);

  // Without synthetics an empty headquarters is no error, and nothing is loaded.
  Configuration classic;
  classic.type.hq = "";
  EXPECT_TRUE(LoadHqFrom(classic, lookup));
  EXPECT_TRUE(classic.synthetics.apiUrlToken.empty());
}

TEST_F(LoadingTest, CarriedHeadquartersFilesAllLoad) {
  for (const char *hq : {"us", "europe", "staging", "594", "devlab"}) {
    Configuration cfg;
    cfg.type.synthetics = true;
    cfg.type.hq = hq;
    EXPECT_TRUE(LoadHq(cfg)) << hq << kiv::testing::CapturedText();
    EXPECT_FALSE(cfg.synthetics.apiUrlCert.empty()) << hq;
    bool hasPem = build::FindEmbedded(std::string("config/hq_") + hq + ".pem").has_value();
    EXPECT_EQ(cfg.synthetics.apiCaBundle.empty(), !hasPem) << hq;
  }
}

TEST_F(LoadingTest, PostParseStopsAtTheFirstFailure) {
  Configuration noHq;
  noHq.type.synthetics = true;
  noHq.type.hq = "";
  noHq.network.proxy.url = "http://proxy:3128";
  noHq.network.proxy.username = "u";
  EXPECT_FALSE(PostParse(noHq));
  EXPECT_TRUE(Logged("ERROR", "headquarters not selected, use --hq"));
  // The URL was never split into its parts, which shows that the headquarters check comes before
  // the proxy step and that its failure ends the pass.
  EXPECT_EQ(noHq.network.proxy.host, "");

  Configuration badProxy;
  // Without a scheme the proxy URL is refused.
  badProxy.network.proxy.url = "proxy:3128";
  EXPECT_FALSE(PostParse(badProxy));

  Configuration good;
  good.network.proxy.url = "http://proxy:3128";
  good.Values = {"redis.replicas=2"};
  good.InstallationValues = {"fpm.replicas=1"};
  EXPECT_TRUE(PostParse(good));
  EXPECT_EQ(good.network.proxy.port, "3128");
  // The saved value joins the one given for this run, 1 + 1 = 2, since their keys differ.
  EXPECT_EQ(good.Values.size(), 2u);
}

} // namespace
} // namespace kiv::config
