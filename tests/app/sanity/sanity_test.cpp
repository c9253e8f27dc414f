#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/sanity/sanity.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace kiv::sanity {
namespace {

using kiv::testing::Logged;

// A host that passes every check; each case breaks one thing.
struct SanityFixture {
  kiv::testing::TempDir dir;
  config::Configuration cfg;
  std::shared_ptr<kiv::testing::FakeHttpScript> script =
      std::make_shared<kiv::testing::FakeHttpScript>();
  kiv::testing::FakeClock clock;
  std::string arch = "linux";
  uint64_t openFiles = 20000;
  bool root = true;
  std::string mounts = "27 1 254:0 / / rw,relatime shared:4 - ext4 /dev/vda rw\n";
  std::string mountsUnreadable; // the reason, when set
  bool stationIdOk = true;
  bool engineOk = true;
  bool hasSyntheticsApi = true;
  std::string latest = "26.12.0";
  build::Info info{"26.12.0+abc", "abc", "now", false};
  int engineChecks = 0;
  std::unique_ptr<api::Api> stationApi;
  std::unique_ptr<api::SyntheticsApi> syntheticsApi;
  std::unique_ptr<identity::Identity> id;

  SanityFixture() {
    kiv::testing::InstallCapturingLogger();
    cfg.application.installationPath = dir.path().string();
    cfg.osNumCpu = 4;
    cfg.kiv.apiUrl = "https://api.example.test/v3";
  }

  Sanity make() {
    SanityHost h;
    h.architecture = [this] { return arch; };
    h.numCpu = [] { return int64_t{2}; };
    h.openFilesHardLimit = [this](uint64_t &limit, std::string &) {
      limit = openFiles;
      return true;
    };
    h.isRoot = [this] { return root; };
    h.mountInfo = [this](std::string &table, std::string &why) {
      table = mounts;
      why = mountsUnreadable;
      return mountsUnreadable.empty();
    };
    h.checkStationId = [this] { return stationIdOk; };
    h.stationApi = [this] {
      if (!stationApi) {
        script->Respond(200, "200 OK", nlohmann::json{{"version", latest}}.dump());
        stationApi =
            api::PrepareApi(cfg, std::chrono::seconds(30), kiv::testing::FakeFactory(script), {});
      }
      return stationApi.get();
    };
    h.syntheticsApi = [this]() -> api::SyntheticsApi * {
      if (!hasSyntheticsApi) {
        return nullptr;
      }
      if (!syntheticsApi) {
        syntheticsApi = api::CreateSyntheticsApi(
            cfg, std::chrono::seconds(30), kiv::testing::FakeFactory(script),
            {&clock, [this] { return std::make_unique<kiv::testing::FakeTimer>(clock); }, {}}, {});
      }
      return syntheticsApi.get();
    };
    h.identity = [this] {
      if (!id) {
        id = std::make_unique<identity::Identity>(cfg, nullptr);
      }
      return id.get();
    };
    h.info = info;
    return Sanity(
        cfg, [this] { return ++engineChecks, engineOk; }, h);
  }
};

TEST(SanityTest, EachFailingCheck) {
  struct Case {
    const char *name;
    std::function<void(SanityFixture &)> breakIt;
    std::string wantLevel; // empty: no message of the checks' own
    std::string wantMessage;
    bool engineReached;
  };
  const Case cases[] = {
      {"not linux", [](auto &f) { f.arch = "darwin"; }, "ERROR",
       "unsupported OS architecture: darwin", false},
      {"not root", [](auto &f) { f.root = false; }, "ERROR", "you are not root", false},
      {"private root mount",
       [](auto &f) {
         f.cfg.application.installationPath = "/opt/kiv";
         f.mounts = "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n";
       },
       "ERROR",
       "the mount / holding /opt/kiv is not shared, so the engine would refuse the station's bind "
       "mounts; make it shared with: mount --make-rshared /",
       false},
      {"timeout under a second", [](auto &f) { f.cfg.kiv.requestTimeout = "500ms"; }, "", "",
       false},
      {"environment spelled Production", [](auto &f) { f.cfg.type.environment = "Production"; },
       "ERROR", "the environment is invalid - either development or production is expected", false},
      {"tovo build on a public station", [](auto &f) { f.cfg.type.isPublic = true; }, "ERROR",
       "this installer is intended for TOVO installations only", false},
      {"public build on a tovo station", [](auto &f) { f.info.PublicBuild = true; }, "ERROR",
       "this installer is intended for public station installations only, not TOVO", false},
      {"both kinds off",
       [](auto &f) {
         f.cfg.type.kiv = false;
         f.cfg.type.synthetics = false;
       },
       "ERROR", "both --synthetics and --kiv cannot be disabled", false},
      {"station id", [](auto &f) { f.stationIdOk = false; }, "", "", false},
      {"engine", [](auto &f) { f.engineOk = false; }, "", "", true},
      {"newer installer published", [](auto &f) { f.latest = "26.12.1"; }, "WARN",
       "a newer installer version is available: 26.12.1", true},
      {"version unknown", [](auto &f) { f.latest = ""; }, "ERROR",
       "cannot verify the installer version", true},
      {"no synthetics client", [](auto &f) { f.hasSyntheticsApi = false; }, "", "", true},
      {"synthetics without token or identity files", [](auto &f) { f.cfg.type.synthetics = true; },
       "ERROR", "no identity certificates found and no one-time-token provided", true},
  };
  for (const auto &c : cases) {
    SanityFixture f;
    c.breakIt(f);
    Sanity s = f.make();
    EXPECT_FALSE(s.Check()) << c.name;
    EXPECT_TRUE(s.checked) << c.name;
    EXPECT_EQ(f.engineChecks > 0, c.engineReached) << c.name << ": later checks do not run";
    if (!c.wantLevel.empty()) {
      EXPECT_TRUE(Logged(c.wantLevel, c.wantMessage)) << c.name << "\n"
                                                      << kiv::testing::CapturedText();
    } else {
      EXPECT_EQ(kiv::testing::CapturedText().find("ERROR\t"), std::string::npos)
          << c.name << "\n"
          << kiv::testing::CapturedText();
    }
  }
}

TEST(SanityTest, PassesAndCachesTheOutcome) {
  SanityFixture f;
  Sanity s = f.make();
  ASSERT_TRUE(s.Check()) << kiv::testing::CapturedText();
  EXPECT_TRUE(Logged("DEBUG", "API verified, latest installer version is 26.12.0"));
  EXPECT_TRUE(Logged("DEBUG", "API request timeout is 30 seconds"));
  size_t lines = kiv::log::Get().Captured().size();
  f.latest = "99.0.0";
  EXPECT_TRUE(s.Check());
  EXPECT_EQ(kiv::log::Get().Captured().size(), lines) << "the second call prints nothing";
  EXPECT_EQ(f.engineChecks, 1);
  EXPECT_EQ(f.script->requests.size(), 1u);
}

TEST(SanityTest, OpenFilesLimitAndCpus) {
  struct Case {
    uint64_t limit;
    std::string wantLevel;
    std::string wantMessage;
  };
  const Case cases[] = {
      {1024, "WARN",
       "the max open files limit is very low: 1024. You may experience problems on stations with "
       "many agents or high "
       "concurrency limits"},
      {1025, "DEBUG", "the max open files limit is 1025"},
  };
  for (const auto &c : cases) {
    SanityFixture f;
    f.openFiles = c.limit;
    f.cfg.osNumCpu = 0;
    Sanity s = f.make();
    EXPECT_TRUE(s.osCheck());
    EXPECT_TRUE(Logged(c.wantLevel, c.wantMessage)) << kiv::testing::CapturedText();
    EXPECT_EQ(f.cfg.osNumCpu, 2) << "the usable count is stored";
    EXPECT_TRUE(Logged("DEBUG", "number of cpus: 2"));
  }
}

// The mount holding the installation decides; mount tables as the kernel writes them.
TEST(SanityTest, MountHoldingTheInstallationMustPassMountsOn) {
  const std::string sharedRoot = "27 1 254:0 / / rw,relatime shared:4 - ext4 /dev/vda rw\n";
  const std::string privateRoot = "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n";
  struct Case {
    const char *what;
    std::string table;
    std::string path;
    bool ok;
    std::string level;
    std::string message;
  };
  const std::string notShared = "is not shared, so the engine would refuse the station's bind "
                                "mounts; make it shared with: mount --make-rshared ";
  const Case cases[] = {
      {"shared root", sharedRoot, "/opt/kiv", true, "DEBUG",
       "the mount / holding /opt/kiv passes mounts on"},
      {"private root", privateRoot, "/opt/kiv", false, "ERROR",
       "the mount / holding /opt/kiv " + notShared + "/"},
      {"slave root", "27 1 254:0 / / rw master:1 - ext4 /dev/vda rw\n", "/opt/kiv", true, "DEBUG",
       "the mount / holding /opt/kiv passes mounts on"},
      {"private /opt over a shared root",
       sharedRoot + "90 27 0:50 / /opt rw,relatime - tmpfs x rw\n", "/opt/kiv", false, "ERROR",
       "the mount /opt holding /opt/kiv " + notShared + "/opt"},
      {"the installation is a private mount of its own",
       sharedRoot + "90 27 0:50 / /opt/kiv rw - tmpfs x rw\n", "/opt/kiv", false, "ERROR",
       "the mount /opt/kiv holding /opt/kiv " + notShared + "/opt/kiv"},
      {"a private neighbour whose name only begins the same",
       sharedRoot + "90 27 0:50 / /opt/kiv-nginx rw - tmpfs x rw\n", "/opt/kiv", true, "DEBUG",
       "the mount / holding /opt/kiv passes mounts on"},
      {"the last of mounts on one point covers the others",
       sharedRoot + "90 27 0:50 / /opt rw shared:9 - tmpfs x rw\n" +
           "91 90 0:51 / /opt rw - tmpfs y rw\n",
       "/opt/kiv", false, "ERROR", "the mount /opt holding /opt/kiv " + notShared + "/opt"},
      {"escaped blank in a mount point",
       sharedRoot + "90 27 0:50 / /srv/my\\040station rw - tmpfs x rw\n", "/srv/my station/kiv",
       false, "ERROR",
       "the mount /srv/my station holding /srv/my station/kiv " + notShared + "/srv/my station"},
      {"no mount holds the path", "", "/opt/kiv", true, "WARN",
       "no mount holding /opt/kiv in the mount table"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SanityFixture f;
    f.mounts = c.table;
    f.cfg.application.installationPath = c.path;
    Sanity s = f.make();
    EXPECT_EQ(s.mountCheck(), c.ok);
    EXPECT_TRUE(Logged(c.level, c.message)) << kiv::testing::CapturedText();
  }
  SanityFixture f;
  f.mountsUnreadable = "No such file or directory";
  Sanity s = f.make();
  EXPECT_TRUE(s.mountCheck()) << "the engine names the fault when it cannot be told here";
  EXPECT_TRUE(Logged("WARN", "cannot read the mount table: No such file or directory"));
}

TEST(SanityTest, PureSyntheticsStationMakesNoVersionQuery) {
  SanityFixture f;
  f.cfg.type.kiv = false;
  f.cfg.type.synthetics = true;
  f.cfg.station.oneTimeToken = "ott";
  Sanity s = f.make();
  EXPECT_TRUE(s.Check()) << kiv::testing::CapturedText();
  EXPECT_TRUE(f.stationApi != nullptr) << "the client is still needed";
  EXPECT_TRUE(f.script->requests.empty());
}

} // namespace
} // namespace kiv::sanity
