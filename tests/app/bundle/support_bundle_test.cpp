#include "app/bundle/support_bundle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/bundle/fake_host_files.h"
#include "app/engine/fake_backend.h"
#include "app/log/logger.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::bundle {
namespace {

const char *kToken = "station-0001-abcd-tokensecret";
const char *kProxyPassword = "pr0xy-s3cret";

class SupportBundleTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    cfg.general.Installed = true;
    cfg.type.engine = "docker";
    cfg.station.token = kToken;
    cfg.network.proxy.username = "kiv-proxy";
    cfg.network.proxy.password = kProxyPassword;
    host.files = {
        {"/opt/kiv/kiv.json", std::string("{\"station\": {\"token\": \"") + kToken + "\"}}"},
        {"/opt/kiv/docker-compose.yaml", "services:\n  redis:\n    image: redis\n"},
        {"/opt/kiv/.env", std::string("KIV_TOKEN=") + kToken + "\nKIV_NAME=x\n"},
        {"/opt/kiv/seleniumProxy/browsers.json", "[]\n"},
        {"/opt/kiv/identity/cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n"},
        {"/opt/kiv/identity/key.pem", "-----BEGIN PRIVATE KEY-----\nSECRETKEY\n"},
        {"/opt/kiv-nginx/ssl/station.key", "SECRETKEY"},
        {"/etc/docker/daemon.json", "{\"log-driver\": \"syslog\"}\n"},
        {"/etc/systemd/system/docker.service.d/http-proxy.conf",
         std::string("[Service]\nEnvironment=\"HTTP_PROXY=http://kiv-proxy:") + kProxyPassword +
             "@127.0.0.1:9689\"\n"},
        {"/var/log/kiv-installer.log",
         std::string("INFO\tproxy password ") + kProxyPassword + "\n"},
    };
    backend.station.containers = {{"kiv-redis", "redis", "127.0.0.2/kiv/redis:8", "running", "", 0},
                                  {"/kiv-api-1", "api", "127.0.0.2/kiv/api:1", "exited", "", 2}};
    backend.logTails = {{"kiv-redis", std::string("ready token=") + kToken + "\n"},
                        {"/kiv-api-1", "listening\n"}};
  }

  std::vector<TarEntry> Collect(engine::EngineInterface *engine) {
    BundleInput in;
    in.cfg = &cfg;
    in.files = &host;
    in.engine = engine;
    in.noEngineWhy = "no engine configured";
    in.statusDocument = [](const engine::StationReport &report) {
      return "STATUS " + std::to_string(report.containers.size()) + "\n";
    };
    in.now = 1700000000;
    return CollectBundle(in);
  }

  static std::map<std::string, std::string> ByName(const std::vector<TarEntry> &entries) {
    std::map<std::string, std::string> m;
    for (const auto &e : entries) {
      m[e.name] = e.content;
    }
    return m;
  }

  config::Configuration cfg;
  testing::FakeHostFiles host;
  engine::testing::FakeBackend backend;
};

TEST_F(SupportBundleTest, CarriesTheStationsFilesEngineStateAndLogsMasked) {
  auto entries = Collect(&backend);
  auto files = ByName(entries);
  std::vector<std::string> names;
  for (const auto &e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.mode, 0600u) << e.name;
    EXPECT_EQ(e.mtime, 1700000000) << e.name;
    EXPECT_EQ(e.content.find(kToken), std::string::npos) << e.name << ":\n" << e.content;
    EXPECT_EQ(e.content.find(kProxyPassword), std::string::npos) << e.name << ":\n" << e.content;
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "kiv-support/MANIFEST.txt",
                       "kiv-support/host/opt/kiv/kiv.json",
                       "kiv-support/host/opt/kiv/docker-compose.yaml",
                       "kiv-support/host/opt/kiv/.env",
                       "kiv-support/host/opt/kiv/seleniumProxy/browsers.json",
                       "kiv-support/host/opt/kiv/identity/cert.pem",
                       "kiv-support/host/etc/docker/daemon.json",
                       "kiv-support/host/etc/systemd/system/docker.service.d/http-proxy.conf",
                       "kiv-support/host/var/log/kiv-installer.log",
                       "kiv-support/engine/info.json",
                       "kiv-support/engine/containers.json",
                       "kiv-support/engine/logs/kiv-redis.log",
                       "kiv-support/engine/logs/kiv-api-1.log",
                   }));
  EXPECT_EQ(files["kiv-support/host/opt/kiv/.env"], "KIV_TOKEN=*****\nKIV_NAME=x\n");
  EXPECT_NE(files["kiv-support/host/opt/kiv/kiv.json"].find("station-0001-abcd-*****"),
            std::string::npos);
  EXPECT_EQ(files["kiv-support/engine/containers.json"], "STATUS 2\n");
  EXPECT_EQ(files["kiv-support/engine/logs/kiv-redis.log"], "ready token=*****\n");
  EXPECT_TRUE(backend.Called("ContainerLogTail kiv-redis 200"));

  const std::string &manifest = files["kiv-support/MANIFEST.txt"];
  for (const char *line : {
           "file    host/opt/kiv/.env (from /opt/kiv/.env)\n",
           "absent  /opt/kiv/agents.json: not on this host\n",
           "absent  /etc/containers/containers.conf: not on this host\n",
           "absent  /etc/systemd/system/kiv-tovo.service: not on this host\n",
           "file    engine/logs/kiv-redis.log (last 200 lines of kiv-redis)\n",
           "left out /opt/kiv/identity/key.pem: the identity key\n",
       }) {
    EXPECT_NE(manifest.find(line), std::string::npos) << line << "not in:\n" << manifest;
  }
  EXPECT_TRUE(kiv::log::Get().IsSuccess()) << kiv::testing::CapturedText();
}

TEST_F(SupportBundleTest, NeverReadsTheIdentityKeyOrThePublicFrontsKeys) {
  Collect(&backend);
  ASSERT_FALSE(host.reads.empty());
  for (const auto &path : host.reads) {
    EXPECT_EQ(path.find("key.pem"), std::string::npos) << path;
    EXPECT_NE(path.rfind("/opt/kiv-nginx", 0), 0u) << path;
  }
}

TEST_F(SupportBundleTest, NotesWhatCannotBeReadAndGoesOn) {
  host.failing = {{"/opt/kiv/docker-compose.yaml", "Permission denied"}};
  host.refused = {{"/opt/kiv/identity/cert.pem", "a link"}};
  host.cut = {"/var/log/kiv-installer.log"};
  backend.logTails.erase("/kiv-api-1");
  auto files = ByName(Collect(&backend));
  const std::string &manifest = files["kiv-support/MANIFEST.txt"];
  EXPECT_NE(manifest.find("failed  /opt/kiv/docker-compose.yaml: Permission denied\n"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("(from /var/log/kiv-installer.log, its last 8388608 bytes)"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("failed  log of /kiv-api-1: no such container\n"), std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("left out /opt/kiv/identity/cert.pem: a link\n"), std::string::npos)
      << manifest;
  EXPECT_EQ(files.count("kiv-support/host/opt/kiv/docker-compose.yaml"), 0u);
  EXPECT_EQ(files.count("kiv-support/host/opt/kiv/identity/cert.pem"), 0u);
  EXPECT_EQ(files.count("kiv-support/engine/logs/kiv-redis.log"), 1u);
  EXPECT_EQ(files.count("kiv-support/host/opt/kiv/.env"), 1u);
}

// A container name longer than the archive's name field gets a shortened file name of its own;
// the bundle is still written.
TEST_F(SupportBundleTest, LongContainerNamesStillMakeAnArchive) {
  const std::string stem(150, 'n');
  backend.station.containers = {{stem + "-1", "redis", "i", "running", "", 0},
                                {stem + "-2", "redis", "i", "running", "", 0}};
  backend.logTails = {{stem + "-1", "one\n"}, {stem + "-2", "two\n"}};
  auto entries = Collect(&backend);
  std::string why;
  ASSERT_TRUE(TarArchive(entries, &why)) << why;
  std::set<std::string> logs;
  for (const auto &e : entries) {
    if (e.name.rfind("kiv-support/engine/logs/", 0) == 0) {
      logs.insert(e.content);
      EXPECT_LE(e.name.size() - std::string("kiv-support/engine/logs/").size(), 100u) << e.name;
    }
  }
  EXPECT_EQ(logs, (std::set<std::string>{"one\n", "two\n"}));
}

// Without an engine answer the bundle holds the host's files and says why the rest is missing;
// the station is not described, since that would flag the run as failed.
TEST_F(SupportBundleTest, EngineThatDoesNotAnswerOrIsNotThere) {
  backend.info.reset();
  auto files = ByName(Collect(&backend));
  EXPECT_NE(files["kiv-support/MANIFEST.txt"].find(
                "failed  engine info, container states and logs: engine not reached\n"),
            std::string::npos);
  EXPECT_FALSE(backend.Called("DescribeStation"));
  EXPECT_EQ(files.count("kiv-support/engine/info.json"), 0u);

  files = ByName(Collect(nullptr));
  EXPECT_NE(files["kiv-support/MANIFEST.txt"].find("absent  engine: no engine configured\n"),
            std::string::npos);
  EXPECT_EQ(files.count("kiv-support/host/opt/kiv/kiv.json"), 1u);
}

TEST_F(SupportBundleTest, KeepsTheNewestRunLogs) {
  for (int second = 0; second < 7; ++second) {
    host.files["/tmp/kiv-installer-2026.12.16-03.00.0" + std::to_string(second) + ".log"] = "run\n";
  }
  host.files["/tmp/kiv-installer-old/not-a-run.log"] = "x";
  auto files = ByName(Collect(&backend));
  std::vector<std::string> runs;
  for (const auto &[name, _] : files) {
    if (name.rfind("kiv-support/host/tmp/", 0) == 0) {
      runs.push_back(name.substr(21));
    }
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"kiv-installer-2026.12.16-03.00.02.log",
                                            "kiv-installer-2026.12.16-03.00.03.log",
                                            "kiv-installer-2026.12.16-03.00.04.log",
                                            "kiv-installer-2026.12.16-03.00.05.log",
                                            "kiv-installer-2026.12.16-03.00.06.log"}));
}

} // namespace
} // namespace kiv::bundle

namespace kiv::bundle {
namespace {

// Anyone may plant a file, a link or a FIFO in the run logs' directory; the real host reads there
// only what the run's own user wrote, never through a link and never waiting on a FIFO.
TEST(RealHostFilesTest, ReadsRunLogsOnlyOfItsOwnUserAndNeverThroughALink) {
  kiv::testing::TempDir elsewhere;
  std::string secret = elsewhere / "secret";
  kiv::testing::WriteFile(secret, "not for the bundle");
  std::string stem = std::string(log::kRunLogDirectory) + "/" + log::kRunLogPrefix + "test-" +
                     std::to_string(::getpid());
  std::string own = stem + "-own.log";
  std::string link = stem + "-link.log";
  std::string foreign = stem + "-foreign.log";
  std::string fifo = stem + "-fifo.log";
  kiv::testing::WriteFile(own, "own run");
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  kiv::testing::WriteFile(foreign, "planted");
  bool canChown = ::chown(foreign.c_str(), 65534, 65534) == 0;

  struct Case {
    std::string path;
    HostFiles::Read want;
    std::string content; // when read
    std::string why;     // when refused
  };
  std::vector<Case> cases = {
      {own, HostFiles::Read::Ok, "own run", ""},
      {link, HostFiles::Read::Refused, "", "a link"},
      {fifo, HostFiles::Read::Refused, "", "not a regular file"},
      {stem + "-missing.log", HostFiles::Read::Missing, "", "No such file or directory"},
  };
  if (canChown) {
    cases.push_back({foreign, HostFiles::Read::Refused, "", "owned by another user (uid 65534)"});
  }
  auto files = MakeRealHostFiles(1010);
  for (const auto &c : cases) {
    std::string content;
    std::string why;
    bool cut = false;
    EXPECT_EQ(files->ReadFile(c.path, kLogFileLimit, &content, &cut, &why), c.want) << c.path;
    EXPECT_EQ(content, c.content) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
  }
  for (const auto &p : {own, link, foreign, fifo}) {
    ::unlink(p.c_str());
  }
}

// Only the run's own user's logs are counted among the newest, so another user's newer-looking
// files cannot push them out of the bundle.
TEST(RealHostFilesTest, ListsOnlyItsOwnUsersSingleNamedFiles) {
  kiv::testing::TempDir dir;
  kiv::testing::WriteFile(dir / "run-1.log", "own");
  kiv::testing::WriteFile(dir / "other.log", "own, other prefix");
  kiv::testing::WriteFile(dir / "run-8.log", "planted");
  bool canChown = ::chown((dir / "run-8.log").c_str(), 65534, 65534) == 0;
  std::filesystem::create_symlink(dir / "run-1.log", dir / "run-7.log");
  std::filesystem::create_hard_link(dir / "other.log", dir / "run-6.log");
  ASSERT_EQ(::mkfifo((dir / "run-5.log").c_str(), 0666), 0);
  std::filesystem::create_directory(dir / "run-4.log");
  auto names = MakeRealHostFiles(1010)->List(dir.path().string(), "run-");
  std::vector<std::string> want = {"run-1.log"};
  if (!canChown) {
    want.push_back("run-8.log");
  }
  EXPECT_EQ(names, want);
}

} // namespace
} // namespace kiv::bundle
