/*
 * Tests what is kept on disk between runs: the saved installation, the agent scaling file, the
 * location identity, and their removal. Save writes kiv.json, plus agents.json for a public
 * station, and the loaders read them back into a Configuration, where saved values stay apart from
 * those given for the current run until the merge. Every test works below its own temporary
 * directory, and the shared log capture is cleared before each one. Much of the checking concerns
 * damaged or planted input: what fails, what is merely reported, and which members must stay
 * untouched. Station ids are derived from the token, not trusted from the file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "app/build/version.h"
#include "app/config/persistence.h"
#include "app/config/set_values.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::config {
namespace {

using kiv::testing::Logged;
using kiv::testing::ReadFile;
using kiv::testing::TempDir;
using kiv::testing::WriteFile;

using kiv::testing::ModeOf;

class PersistenceTest : public ::testing::Test {
protected:
  void SetUp() override {
    log::Get().ClearCaptured();
    // The directory itself is not created here, so a first Save has to create it.
    cfg.application.installationPath = (dir / "kiv").string();
  }
  std::filesystem::path File(const std::string &name) const { return dir / "kiv" / name; }

  TempDir dir;
  Configuration cfg;
};

TEST_F(PersistenceTest, SaveWritesTheExactFileOwnerOnly) {
  cfg.type.engine = "docker";
  // The members are filled by position. The fifth, "one", has no counterpart in the expected text:
  // the one-time token is not saved.
  cfg.station = {"a-b-c", "loc", "host <1> & co", "a-b-c-d", "one", "tun", {}, nullptr};
  cfg.network.proxy = {"http://u:p@proxy:3128", "proxy:3128", "proxy", "3128", "u", "p"};
  cfg.network.kerberos = true;
  cfg.Values = {"redis.replicas=2"};
  cfg.synthetics.apiUrlToken = "https://not-saved";
  ASSERT_TRUE(Save(cfg, true));
  auto info = build::GetInfo();
  std::string want = R"({
  "general": {},
  "type": {
    "engine": "docker",
    "public": false,
    "staging": false,
    "synthetics": false,
    "hq": "us",
    "kiv": true,
    "environment": "production"
  },
  "station": {
    "id": "a-b-c",
    "locationId": "loc",
    "locationName": "host \u003c1\u003e \u0026 co",
    "token": "a-b-c-d",
    "tunnelId": "tun"
  },
  "network": {
    "proxy": {
      "url": "http://u:p@proxy:3128",
      "hostport": "proxy:3128",
      "host": "proxy",
      "port": "3128",
      "username": "u",
      "password": "p"
    },
    "kerberos": true
  },
  "version": {
    "version": ")" + info.Version +
                     R"(",
    "git_commit": ")" +
                     info.GitCommit + R"(",
    "date": ")" + info.Date +
                     R"(",
    "PublicBuild": )" +
                     (info.PublicBuild ? "true" : "false") + R"(
  },
  "values": [
    "redis.replicas=2"
  ]
})";
  EXPECT_EQ(ReadFile(File("kiv.json")), want);
  // The file holds the station token and the proxy password in clear text, so only its owner may
  // read it.
  EXPECT_EQ(ModeOf(File("kiv.json")), 0600u);
  EXPECT_EQ(ModeOf(dir / "kiv"), 0751u);
  // The station is not public, so no agent scaling file is written.
  EXPECT_FALSE(std::filesystem::exists(File("agents.json")));
}

TEST_F(PersistenceTest, SaveReplacesAnExistingFileWithoutLeftovers) {
  // The old file is longer than nothing and readable by all, so the checks below cover both its
  // content and its mode being replaced.
  WriteFile(File("kiv.json"), "old content that is longer than nothing");
  ::chmod(File("kiv.json").c_str(), 0644);
  ASSERT_TRUE(Save(cfg, true));
  EXPECT_EQ(ModeOf(File("kiv.json")), 0600u);
  // With start position 0, rfind can match only at the very beginning, which makes this a test of
  // the prefix.
  EXPECT_EQ(ReadFile(File("kiv.json")).rfind("{\n  \"general\": {}", 0), 0u);
  size_t entries = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir / "kiv")) {
    (void)e;
    ++entries;
  }
  // Exactly one entry may remain: a temporary file left beside kiv.json would raise the count to
  // 2.
  EXPECT_EQ(entries, 1u);
}

TEST_F(PersistenceTest, SaveOfAPublicStationWritesTheAgentsFile) {
  cfg.type.isPublic = true;
  // Empty sets the counts to -1, and those are written out too, so the file lists all the agents
  // and not just the changed fpm.
  cfg.station.agents.Empty();
  cfg.station.agents.fpm = 3;
  ASSERT_TRUE(Save(cfg, true));
  EXPECT_EQ(ReadFile(File("agents.json")), R"({
  "ccagent": -1,
  "fpm": 3,
  "jmeter2": -1,
  "jmeter4": -1,
  "jmeter5": -1,
  "webdriver": -1,
  "tls": -1,
  "websocket": -1
})");
  // Unlike kiv.json, this file holds nothing but counts and may be read by everyone.
  EXPECT_EQ(ModeOf(File("agents.json")), 0644u);
}

TEST_F(PersistenceTest, SaveFailureIsReported) {
  // A directory cannot be created below a regular file, not even by root, so the failure does not
  // depend on who runs the test.
  WriteFile(dir / "blocker", "a file where the installation directory should be");
  cfg.application.installationPath = (dir / "blocker" / "kiv").string();
  EXPECT_FALSE(Save(cfg, true));
}

TEST_F(PersistenceTest, SavedFileRoundTrips) {
  cfg.type = {"podman", false, false, true, "europe", false, "development"};
  cfg.station.token = "s1-s2-s3-secret";
  cfg.network.proxy.url = "http://proxy:8080";
  cfg.network.proxy.password = "p@ss:w/rd";
  cfg.Values = {"a.b=1", "c.d=x=y"};
  ASSERT_TRUE(Save(cfg, true));

  Configuration loaded;
  loaded.application.installationPath = cfg.application.installationPath;
  ASSERT_TRUE(loadSavedConfig(loaded)) << kiv::testing::CapturedText();
  EXPECT_TRUE(loaded.general.Installed);
  // The same build wrote and read the file, so this is not an upgrade.
  EXPECT_FALSE(loaded.general.Upgrading);
  EXPECT_EQ(loaded.type.engine, "podman");
  EXPECT_EQ(loaded.type.hq, "europe");
  EXPECT_EQ(loaded.type.environment, "development");
  EXPECT_FALSE(loaded.type.kiv);
  EXPECT_EQ(loaded.station.token, "s1-s2-s3-secret");
  // The id was never set before saving. It comes from the token by dropping the last part:
  // "s1-s2-s3-secret" gives "s1-s2-s3".
  EXPECT_EQ(loaded.station.id, "s1-s2-s3");
  EXPECT_EQ(loaded.network.proxy.password, "p@ss:w/rd");
  // Values written by Save come back as InstallationValues. Values itself stays empty, so what the
  // current run sets can still be told from what was saved.
  EXPECT_EQ(loaded.InstallationValues, cfg.Values);
  EXPECT_TRUE(loaded.Values.empty());
}

// A missing file is the normal state before the first installation: loading succeeds, and
// Installed stays false.
TEST_F(PersistenceTest, NoSavedFileLeavesTheRecordAlone) {
  cfg.network.proxy.url = "http://from-env:1";
  ASSERT_TRUE(loadSavedConfig(cfg));
  EXPECT_FALSE(cfg.general.Installed);
  EXPECT_TRUE(cfg.InstallationValues.empty());
  EXPECT_EQ(cfg.network.proxy.url, "http://from-env:1");
  EXPECT_TRUE(Logged("DEBUG", "no installation configuration found, skipping"));
}

TEST_F(PersistenceTest, SavedFileIsReadWithoutRegardToCase) {
  // Using the running version in the file keeps the load from being treated as an upgrade.
  const std::string version = build::GetInfo().Version;
  WriteFile(File("kiv.json"), R"({
  "TYPE": {"Engine": "podman", "PUBLIC": true, "environment": ""},
  "Station": {"ID": "x-y-z", "locationName": "saved-name", "TOKEN": "t1-t2-t3-t4", "extra": 1},
  "network": {"PROXY": {"URL": "http://saved:1"}},
  "version": {"VERSION": ")" + version +
                                  R"("},
  "Values": ["a=1"],
  "unknown": {"deep": [1, 2]}
})");
  cfg.type.hq = "europe";
  cfg.network.proxy.url = "http://from-env:1";
  cfg.network.proxy.username = "env-user";
  cfg.station.locationName = "host";
  ASSERT_TRUE(loadSavedConfig(cfg)) << kiv::testing::CapturedText();
  EXPECT_EQ(cfg.type.engine, "podman");
  EXPECT_TRUE(cfg.type.isPublic);
  EXPECT_EQ(cfg.type.hq, "europe"); // not in the file: keeps the current value
  // An empty environment in the file becomes "production", whereas an absent member such as hq
  // keeps its current value.
  EXPECT_EQ(cfg.type.environment, "production");
  EXPECT_EQ(cfg.network.proxy.url, "http://saved:1");
  EXPECT_EQ(cfg.network.proxy.username, ""); // the saved network replaces the whole record
  EXPECT_EQ(cfg.station.token, "t1-t2-t3-t4");
  EXPECT_EQ(cfg.station.id, "t1-t2-t3"); // the saved id is not taken
  // The saved location name is ignored, so the name already in the record wins over "saved-name".
  EXPECT_EQ(cfg.station.locationName, "host");
  EXPECT_EQ(cfg.InstallationValues, std::vector<std::string>{"a=1"});
  EXPECT_FALSE(cfg.general.Upgrading);
  EXPECT_TRUE(Logged("DEBUG", "using overriden --set values from the installation cache"));
}

TEST_F(PersistenceTest, SavedFileOfAnotherVersionDropsImageValues) {
  WriteFile(File("kiv.json"), R"({"version": {"version": "1.0.0", "git_commit": "abc"},
    "values": ["redis.image.tag=7", "fpm.replicas=3", "x.image.registry=r", "y.image.name=n"]})");
  ASSERT_TRUE(loadSavedConfig(cfg));
  EXPECT_TRUE(cfg.general.Upgrading);
  EXPECT_EQ(cfg.InstallationValues, std::vector<std::string>{"fpm.replicas=3"});
  EXPECT_TRUE(
      Logged("INFO", "configuration created by a different version of the installer: 1.0.0(abc)"));
  EXPECT_TRUE(Logged("INFO", "upgrading or downgrading - ignoring saved value redis.image.tag=7"));
}

TEST_F(PersistenceTest, SavedStagingTypeAppliesTheStagingLayer) {
  WriteFile(File("kiv.json"), R"({"type": {"staging": true}})");
  // The staging layer is applied by the load itself once the file says staging. The test needs
  // just a URL that the layer is sure to replace.
  cfg.kiv.apiUrl = "https://production.example";
  ASSERT_TRUE(loadSavedConfig(cfg));
  EXPECT_NE(cfg.kiv.apiUrl, "https://production.example");
}

TEST_F(PersistenceTest, BadSavedFilesFailAndChangeNothing) {
  struct Case {
    std::string content;
    std::string errorPrefix;
  };
  // In order: a text cut short, an empty file, a list at the top level, a string where a boolean
  // belongs, and a number in a list of strings. The last three are valid JSON and fail on type
  // alone.
  const Case cases[] = {
      {"{\"type\": {\"engine\": \"docker\"", "ERROR\tinstallation file is corrupt: "},
      {"", "ERROR\tinstallation file is corrupt: "},
      {"[1]", "ERROR\tinstallation file is corrupt: "},
      {"{\"type\": {\"public\": \"yes\"}}", "ERROR\tinstallation file is corrupt: "},
      {"{\"values\": [1]}", "ERROR\tinstallation file is corrupt: "},
  };
  for (const auto &c : cases) {
    log::Get().ClearCaptured();
    WriteFile(File("kiv.json"), c.content);
    Configuration fresh;
    fresh.application.installationPath = cfg.application.installationPath;
    fresh.station.token = "keep";
    EXPECT_FALSE(loadSavedConfig(fresh)) << c.content;
    EXPECT_NE(kiv::testing::CapturedText().find(c.errorPrefix), std::string::npos)
        << kiv::testing::CapturedText();
    // After a failure the record is as before, and the damaged file stays on disk unchanged for
    // someone to inspect.
    EXPECT_FALSE(fresh.general.Installed);
    EXPECT_EQ(fresh.station.token, "keep");
    EXPECT_EQ(ReadFile(File("kiv.json")), c.content);
  }
}

// A torn or damaged file stops inside a secret: the error says which file and where, and none
// of the bytes the reader had taken in.
TEST_F(PersistenceTest, BrokenFilesNameFileLineAndColumnNotTheBytes) {
  struct Case {
    const char *file;
    std::string content;
    std::string where;
  };
  // Columns count from 1 and name the last byte read. In the first case 23 bytes lead up to the
  // secret and 10 belong to it, so the text ends at column 33. The control character sits at
  // column 30, and the q of the bad escape at 31. In the fifth case the object is complete at
  // column 50, and the stray text after the space starts at 52.
  const Case cases[] = {
      {"kiv.json", R"({"station": {"token": "s3cr3t-tok)", "line 1, column 33: "},
      {"kiv.json", "{\n  \"station\": {\n    \"token\": \"s3cr3t-tok", "line 3, column 24: "},
      {"kiv.json", "{\"station\": {\"token\": \"s3cr3t\x01tok\"}}", "line 1, column 30: "},
      {"kiv.json", R"({"station": {"token": "s3cr3t\qtok"}})", "line 1, column 31: "},
      {"kiv.json", R"({"station": {"token": "s3cr3t'; expected s3cr3t"}} s3cr3t)",
       "line 1, column 52: "},
      {"agents.json", R"({"fpm": "s3cr3t-tok)", "line 1, column 19: "},
  };
  cfg.type.isPublic = true;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    log::Get().ClearCaptured();
    WriteFile(File(c.file), c.content);
    Configuration fresh;
    fresh.application.installationPath = cfg.application.installationPath;
    // The agent file is read for public stations only; without this the agents case would succeed
    // without opening it.
    fresh.type.isPublic = true;
    const bool saved = std::string(c.file) == "kiv.json";
    EXPECT_FALSE(saved ? loadSavedConfig(fresh) : LoadSavedAgentsConfig(fresh));
    const std::string text = kiv::testing::CapturedText();
    const std::string head =
        saved ? "installation file is corrupt: " : "agent scaling file is corrupt: ";
    EXPECT_NE(text.find(head + File(c.file).string() + ": " + c.where), std::string::npos) << text;
    // The secret must not appear anywhere in the log, not just in the error line.
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    std::filesystem::remove(File(c.file));
  }
}

TEST_F(PersistenceTest, UnreadableFileNamesWhichOne) {
  struct Case {
    const char *file;
    const char *message;
  } cases[] = {
      {"kiv.json", "ERROR\tcannot read the installation configuration read "},
      {"agents.json", "ERROR\tcannot read the agent scaling file read "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    log::Get().ClearCaptured();
    // A directory in place of the file exists but cannot be read as one. This works for root too,
    // whom file permissions would not stop.
    std::filesystem::create_directories(File(c.file));
    Configuration fresh;
    fresh.application.installationPath = cfg.application.installationPath;
    fresh.type.isPublic = true;
    const bool saved = std::string(c.file) == "kiv.json";
    EXPECT_FALSE(saved ? loadSavedConfig(fresh) : LoadSavedAgentsConfig(fresh));
    EXPECT_NE(kiv::testing::CapturedText().find(c.message + File(c.file).string()),
              std::string::npos)
        << kiv::testing::CapturedText();
    std::filesystem::remove(File(c.file));
  }
}

// Three parts are too few and five too many. The load still succeeds with an empty id, so a bad
// token is reported without blocking the commands that need the rest of the configuration.
TEST_F(PersistenceTest, SavedTokenWithWrongStructure) {
  for (const char *token : {"a-b-c", "a-b-c-d-e"}) {
    log::Get().ClearCaptured();
    WriteFile(File("kiv.json"), std::string(R"({"station": {"token": ")") + token + "\"}}");
    Configuration fresh;
    fresh.application.installationPath = cfg.application.installationPath;
    EXPECT_TRUE(loadSavedConfig(fresh));
    EXPECT_EQ(fresh.station.id, "");
    EXPECT_TRUE(Logged("ERROR", "invalid token structure"));
  }
}

// A missing file is reported and accepted. When the file is there, surrounding blanks, tabs and
// newlines are cut off.
TEST_F(PersistenceTest, LocationId) {
  ASSERT_TRUE(loadLocationId(cfg));
  EXPECT_TRUE(Logged("INFO", "missing location identity file"));
  EXPECT_EQ(cfg.station.locationId, "");

  WriteFile(File("identity/location.txt"), "  loc-123\n\t");
  ASSERT_TRUE(loadLocationId(cfg));
  EXPECT_EQ(cfg.station.locationId, "loc-123");
}

// What the station's user can plant in place of the location file is refused, with a warning
// naming the file, but the configuration still loads: uninstall, stop and status must go on.
TEST_F(PersistenceTest, RefusedLocationFileWarnsAndLoadGoesOn) {
  const std::string path = File("identity/location.txt").string();
  struct Case {
    const char *name;
    // An ASSERT macro returns from the enclosing function without a value, so the callbacks that
    // plant the file have to return void.
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a folder", [&] { std::filesystem::create_directories(path); }},
      {"a link",
       [&] {
         WriteFile(File("elsewhere"), "loc-planted\n");
         std::filesystem::create_symlink(File("elsewhere"), path);
       }},
      {"a second name",
       [&] {
         WriteFile(File("elsewhere"), "loc-planted\n");
         std::filesystem::create_hard_link(File("elsewhere"), path);
       }},
      {"another owner's file",
       [&] {
         WriteFile(path, "loc-planted\n");
         // Giving a file to another owner needs root rights on Linux, so this case fails when the
         // tests run as an ordinary user.
         ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log::Get().ClearCaptured();
    // Removing the tree deletes a planted link but not the file it points to, so that one is
    // removed separately. The identity folder is then made again because creating a link needs its
    // parent.
    std::filesystem::remove_all(File("identity"));
    std::filesystem::remove_all(File("elsewhere"));
    std::filesystem::create_directories(File("identity"));
    c.plant();
    Configuration fresh;
    fresh.application.installationPath = cfg.application.installationPath;
    EXPECT_TRUE(loadLocationId(fresh));
    EXPECT_EQ(fresh.station.locationId, "");
    // The refusal is kept in the record as well as logged, and the two texts must agree.
    EXPECT_NE(fresh.locationRefusal.find("cannot read the location identity file: " + path),
              std::string::npos)
        << fresh.locationRefusal;
    EXPECT_TRUE(Logged("WARN", fresh.locationRefusal)) << kiv::testing::CapturedText();
  }
}

TEST_F(PersistenceTest, TokenToStationId) {
  struct Case {
    std::string token;
    std::string id;
    std::string error;
  };
  // A token needs exactly four parts separated by dashes, and the id is the first three. Parts may
  // be empty: "a--c-d" splits into a, nothing, c and d, and gives "a--c".
  const Case cases[] = {
      {"a1-b2-c3-d4", "a1-b2-c3", ""},
      {"", "", "missing installation token"},
      {"a-b-c", "", "invalid token structure"},
      {"a-b-c-d-e", "", "invalid token structure"},
      {"a--c-d", "a--c", ""},
  };
  for (const auto &c : cases) {
    log::Get().ClearCaptured();
    EXPECT_EQ(tokenToStationId(c.token), c.id) << c.token;
    if (!c.error.empty()) {
      EXPECT_TRUE(Logged("ERROR", c.error)) << c.token;
    }
  }
}

TEST_F(PersistenceTest, CheckStationId) {
  struct Case {
    std::string token;
    std::string id;
    bool ok;
    std::string idAfter;
  };
  // Without a token there is nothing to compare, and without an id the one derived from the token
  // is taken. A renewed token passes if its first three parts still match: "a-b-c-new" fits
  // "a-b-c". The token "bad" yields no id, which fails against a saved one but is accepted when
  // none is saved. A mismatch leaves the id as it was.
  const Case cases[] = {
      {"", "x-y-z", true, "x-y-z"},
      {"a-b-c-d", "", true, "a-b-c"},
      {"a-b-c", "", true, ""},
      {"a-b-c-new", "a-b-c", true, "a-b-c"},
      {"o-t-h-d", "a-b-c", false, "a-b-c"},
      {"bad", "a-b-c", false, "a-b-c"},
  };
  for (const auto &c : cases) {
    log::Get().ClearCaptured();
    Configuration conf;
    conf.station.token = c.token;
    conf.station.id = c.id;
    EXPECT_EQ(CheckStationId(conf), c.ok) << c.token;
    EXPECT_EQ(conf.station.id, c.idAfter) << c.token;
    if (!c.ok) {
      EXPECT_TRUE(
          Logged("ERROR",
                 "the token belongs to another station than the token used for the installation"));
    }
  }
}

TEST_F(PersistenceTest, MergeValues) {
  // The saved entries without a key or an equals sign are dropped. A bare "a.x" among the current
  // values removes the saved a.x, duplicates included. For b.y the current value wins, and since
  // the split is at the first equals sign it is "two=2".
  cfg.InstallationValues = {"a.x=1", "b.y=2", "noequals", "=skip", "a.x=3"};
  cfg.Values = {"c.z=5", "a.x", "b.y=two=2"};
  ASSERT_TRUE(mergeValuesAndInstallationValues(cfg));
  std::vector<std::string> got = cfg.Values;
  // Sorted before comparing, so the test does not fix the order in which the merge returns its
  // entries.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"b.y=two=2", "c.z=5"}));
  EXPECT_TRUE(Logged("INFO", "reseting saved value a.x"));
  EXPECT_TRUE(Logged("INFO", "using saved value c.z=5"));
}

TEST_F(PersistenceTest, MergeValuesKeepsCredentialsOutOfTheLog) {
  cfg.Values = {"tunnel.configuration.token=s3cr3t", "proxy.password=hunter2"};
  ASSERT_TRUE(mergeValuesAndInstallationValues(cfg));
  EXPECT_EQ(kiv::testing::CapturedText().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(kiv::testing::CapturedText().find("hunter2"), std::string::npos);
  // The token must still be set after the merge; keeping it out of the log by losing the value
  // would pass the two checks above.
  EXPECT_TRUE(HasSetValue(cfg, "tunnel.configuration.token"));
}

TEST_F(PersistenceTest, AutoScaleAgents) {
  // Pairs of processor count and expected jmeter5 replicas. With one or two processors the count
  // stays at -1, so automatic scaling starts at three.
  const std::pair<int64_t, int64_t> cases[] = {{1, -1}, {2, -1}, {3, 2},  {4, 3},
                                               {5, 4},  {8, 6},  {16, 11}};
  for (auto [cpus, jmeter5] : cases) {
    Configuration conf;
    conf.osNumCpu = cpus;
    StationInstallationAgents agents;
    agents.Empty();
    autoScaleAgents(conf, agents);
    EXPECT_EQ(agents.jmeter5, jmeter5) << cpus;
    // Scaling touches jmeter5 and leaves this count as Empty set it.
    EXPECT_EQ(agents.fpm, -1);
  }
}

TEST_F(PersistenceTest, LoadSavedAgentsConfig) {
  cfg.osNumCpu = 5;
  cfg.station.agents.fpm = 7;
  ASSERT_TRUE(LoadSavedAgentsConfig(cfg)); // not public: nothing changes
  EXPECT_EQ(cfg.station.agents.fpm, 7);

  cfg.type.isPublic = true;
  ASSERT_TRUE(LoadSavedAgentsConfig(cfg));
  EXPECT_EQ(cfg.station.agents.jmeter5, 4);
  // With no file present the counts are reset before scaling, so the earlier 7 does not survive.
  EXPECT_EQ(cfg.station.agents.fpm, -1);
  EXPECT_EQ(cfg.station.agents.websocket, -1);
  EXPECT_TRUE(Logged("INFO", "auto scaling jmeter5 to 4 replicas"));

  WriteFile(File("agents.json"), R"({"FPM": 2})");
  ASSERT_TRUE(LoadSavedAgentsConfig(cfg));
  EXPECT_EQ(cfg.station.agents.fpm, 2);
  // A file that exists switches automatic scaling off: jmeter5 drops from 4 to -1 because the file
  // does not mention it.
  EXPECT_EQ(cfg.station.agents.jmeter5, -1);

  WriteFile(File("agents.json"), R"({"fpm": 2.5})");
  EXPECT_FALSE(LoadSavedAgentsConfig(cfg));
  // A fraction is refused instead of being rounded, and the counts from the last good load remain.
  EXPECT_EQ(cfg.station.agents.fpm, 2);
  EXPECT_NE(kiv::testing::CapturedText().find("ERROR\tagent scaling file is corrupt: "),
            std::string::npos);
}

TEST_F(PersistenceTest, DeleteKeepsAssetsLogsAndAgentsWithoutPurge) {
  for (const char *f :
       {"docker-compose.yaml", ".env", "kiv.json", "agents.json", "seleniumProxy/a",
        "kerberos/krb5.conf", "identity/key.pem", "var/www/assets/x", "var/log/y"}) {
    WriteFile(File(f), "x");
  }
  cfg.type.isPublic = true;
  ASSERT_TRUE(Delete(cfg));
  for (const char *gone :
       {"docker-compose.yaml", ".env", "kiv.json", "seleniumProxy", "kerberos", "identity"}) {
    // The folders are checked by name, so they must be gone themselves and not merely emptied.
    EXPECT_FALSE(std::filesystem::exists(File(gone))) << gone;
  }
  for (const char *kept : {"agents.json", "var/www/assets/x", "var/log/y"}) {
    EXPECT_TRUE(std::filesystem::exists(File(kept))) << kept;
  }

  // The purge runs on the same directory after the first removal, so it meets files that no longer
  // exist and must still succeed.
  cfg.Purge = true;
  ASSERT_TRUE(Delete(cfg)); // what is already gone counts as removed
  for (const char *gone : {"agents.json", "var/www/assets", "var/log"}) {
    EXPECT_FALSE(std::filesystem::exists(File(gone))) << gone;
  }
  EXPECT_TRUE(Logged("INFO", "removing asset files and log files"));
}

// The rest of the installation, here kiv.json, must stay usable after the synthetics identity is
// removed.
TEST_F(PersistenceTest, DeleteSyntheticsRemovesOnlyTheIdentity) {
  WriteFile(File("identity/cert.pem"), "c");
  WriteFile(File("kiv.json"), "{}");
  ASSERT_TRUE(DeleteSynthetics(cfg));
  EXPECT_FALSE(std::filesystem::exists(File("identity")));
  EXPECT_TRUE(std::filesystem::exists(File("kiv.json")));
}

} // namespace
} // namespace kiv::config
