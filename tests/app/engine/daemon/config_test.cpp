#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "app/engine/daemon/config_lines.h"
#include "app/engine/daemon/containers_conf.h"
#include "app/engine/daemon/docker_conf.h"
#include "host_corpus.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::engine {
namespace {

using kiv::testing::Logged;
using kiv::testing::ReadFile;
using kiv::testing::TempDir;
using kiv::testing::WriteFile;

/// Runs a handler the way the facade does; returns whether it found something to change.
bool Reconfigure(EngineConfigInterface &conf, const std::string &proxy, bool syslog, bool *dumped) {
  if (!conf.Load()) {
    return false;
  }
  conf.UpdateSelinuxLabeling();
  conf.UpdateEngineProxy(proxy);
  if (syslog) {
    conf.UseSyslog();
  }
  bool changed = conf.IsChanged();
  *dumped = changed && conf.Dump();
  return changed;
}

std::optional<std::string> Content(const std::filesystem::path &p) {
  if (!std::filesystem::exists(p)) {
    return std::nullopt;
  }
  return ReadFile(p);
}

void Put(const std::filesystem::path &p, const std::optional<std::string> &text) {
  if (text) {
    WriteFile(p, *text);
  }
}

const std::string kConfiguredJson = R"({
  "log-driver": "syslog",
  "log-opts": {
    "labels": "dev",
    "syslog-facility": "daemon",
    "tag": "{{.Name}}"
  },
  "selinux-enabled": false
})";

TEST(DockerConfTest, RewritesOnlyWhatTheStationNeeds) {
  struct Case {
    const char *name;
    std::optional<std::string> daemonIn, dropInIn;
    std::string proxy;
    bool syslog;
    bool changed;
    std::optional<std::string> daemonOut, dropInOut;
  };
  const std::string proxyDropIn = "[Service]\nEnvironment=\"HTTP_PROXY=http://proxy:3128\"\n"
                                  "Environment=\"HTTPS_PROXY=http://proxy:3128\"\n";
  const Case cases[] = {
      {"fresh host with rsyslog", std::nullopt, std::nullopt, "", true, true, kConfiguredJson,
       std::nullopt},
      {"fresh host without rsyslog", std::nullopt, std::nullopt, "", false, true,
       "{\n  \"selinux-enabled\": false\n}", std::nullopt},
      {"already configured",
       R"({"selinux-enabled":false,"log-driver":"syslog","log-opts":{"tag":"{{.Name}}"}})",
       proxyDropIn, "http://proxy:3128", true, false,
       R"({"selinux-enabled":false,"log-driver":"syslog","log-opts":{"tag":"{{.Name}}"}})",
       proxyDropIn},
      {"options without tag keep the others",
       R"({"selinux-enabled":true,"log-driver":"json-file","log-opts":{"labels":"a,b"},"data-root":"/srv/docker","x":"<a&b>","n":[1,2.5,{}]})",
       std::nullopt, "", true, true,
       "{\n  \"data-root\": \"/srv/docker\",\n  \"log-driver\": \"syslog\",\n  \"log-opts\": {\n"
       "    \"labels\": \"a,b\",\n    \"tag\": \"{{.Name}}\"\n  },\n  \"n\": [\n    1,\n    "
       "2.5,\n"
       "    {}\n  ],\n  \"selinux-enabled\": false,\n  \"x\": \"\\u003ca\\u0026b\\u003e\"\n}",
       std::nullopt},
      {"unit lines move before the service section", kConfiguredJson,
       "[Service]\nEnvironment=\"HTTP_PROXY=http://old:1\"\n\n[Unit]\nDescription=x\n",
       "http://new:2", true, true, kConfiguredJson,
       "[Unit]\nDescription=x\n\n[Service]\nEnvironment=\"HTTP_PROXY=http://new:2\"\n"
       "Environment=\"HTTPS_PROXY=http://new:2\"\n"},
      {"other service lines are kept, trimmed", kConfiguredJson,
       "[Service]\n  Environment=\"NO_PROXY=localhost\"  \nEnvironment = \" http_proxy = "
       "http://p:1\"\nExecStart=\n",
       "http://p:1", true, true, kConfiguredJson,
       "[Service]\nEnvironment=\"NO_PROXY=localhost\"\nExecStart=\nEnvironment=\"HTTP_PROXY=http://"
       "p:1\"\n"
       "Environment=\"HTTPS_PROXY=http://p:1\"\n"},
      {"proxy removed", kConfiguredJson, proxyDropIn, "", true, true, kConfiguredJson,
       "[Service]\n"},
      {"CR LF line ends", kConfiguredJson,
       "[Unit]\r\nA=b\r\n[Service]\r\nEnvironment=\"HTTP_PROXY=x\"\r\n", "x", true, true,
       kConfiguredJson,
       "[Unit]\nA=b\n[Service]\nEnvironment=\"HTTP_PROXY=x\"\nEnvironment=\"HTTPS_PROXY=x\"\n"},
      // The password "p% @:#", percent-encoded; systemd would expand a single "%".
      {"percent signs are doubled for systemd", kConfiguredJson, std::nullopt,
       "http://user:p%25%20%40%3A%23@proxy:3128", true, true, kConfiguredJson,
       "[Service]\nEnvironment=\"HTTP_PROXY=http://user:p%%25%%20%%40%%3A%%23@proxy:3128\"\n"
       "Environment=\"HTTPS_PROXY=http://user:p%%25%%20%%40%%3A%%23@proxy:3128\"\n"},
      // A drop-in from an installer that did not double the "%": same value, written anew.
      {"lone percent signs are rewritten", kConfiguredJson,
       "[Service]\nEnvironment=\"HTTP_PROXY=http://u:p%40s@p:1\"\n"
       "Environment=\"HTTPS_PROXY=http://u:p%%40s@p:1\"\n",
       "http://u:p%40s@p:1", true, true, kConfiguredJson,
       "[Service]\nEnvironment=\"HTTP_PROXY=http://u:p%%40s@p:1\"\n"
       "Environment=\"HTTPS_PROXY=http://u:p%%40s@p:1\"\n"},
      {"other assignments on a proxy line stay", kConfiguredJson,
       "[Service]\nEnvironment=\"HTTP_PROXY=http://old:1\" \"NO_PROXY=localhost,.corp\"\n"
       "Environment=\nEnvironment=FOO=1 'HTTPS_PROXY=http://old:1' BAR=\"a b\" PCT=50%%\n",
       "http://new:2", true, true, kConfiguredJson,
       "[Service]\nEnvironment=\"NO_PROXY=localhost,.corp\"\nEnvironment=\nEnvironment=FOO=1 "
       "BAR=\"a b\" "
       "PCT=50%%\n"
       "Environment=\"HTTP_PROXY=http://new:2\"\nEnvironment=\"HTTPS_PROXY=http://new:2\"\n"},
      // Found by the drop-in's fuzz target: a value read back trimmed was not the one written.
      {"a proxy that ends in a blank reads back as written", kConfiguredJson,
       "[Service]\nEnvironment=\"HTTP_PROXY=http://p:1/%%t \"\n"
       "Environment=\"HTTPS_PROXY=http://p:1/%%t \"\n",
       "http://p:1/%t ", true, false, kConfiguredJson,
       "[Service]\nEnvironment=\"HTTP_PROXY=http://p:1/%%t \"\n"
       "Environment=\"HTTPS_PROXY=http://p:1/%%t \"\n"},
      {"a proxy line systemd cannot read is kept as it is", kConfiguredJson,
       "[Service]\nEnvironment=\"HTTP_PROXY=http://old:1\n", "http://new:2", true, true,
       kConfiguredJson,
       "[Service]\nEnvironment=\"HTTP_PROXY=http://old:1\nEnvironment=\"HTTP_PROXY=http://new:2\"\n"
       "Environment=\"HTTPS_PROXY=http://new:2\"\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::InstallCapturingLogger();
    TempDir dir;
    auto daemon = dir / "docker/daemon.json";
    auto dropIn = dir / "system/docker.service.d/http-proxy.conf";
    Put(daemon, c.daemonIn);
    Put(dropIn, c.dropInIn);
    DockerConf conf(daemon.string(), dropIn.string());
    bool dumped = false;
    EXPECT_EQ(Reconfigure(conf, c.proxy, c.syslog, &dumped), c.changed);
    EXPECT_EQ(dumped, c.changed);
    EXPECT_EQ(Content(daemon), c.daemonOut);
    EXPECT_EQ(Content(dropIn), c.dropInOut);
    EXPECT_TRUE(kiv::log::Get().IsSuccess()) << kiv::testing::CapturedText();

    // What was written reads back as already configured.
    DockerConf again(daemon.string(), dropIn.string());
    EXPECT_FALSE(Reconfigure(again, c.proxy, c.syslog, &dumped));
    EXPECT_EQ(again.HttpProxy, c.proxy);
  }
}

// dockerd refuses to start when the syslog driver gets an option it does not take, so the
// options of the driver being replaced go, each named once; syslog's own stay.
TEST(DockerConfTest, SwitchingToSyslogLeavesOutOtherDriversOptions) {
  struct Case {
    const char *name;
    std::string in;
    nlohmann::json wantOpts;
    std::string driver; // the one being replaced
    std::vector<std::string> leftOut;
  };
  const Case cases[] = {
      {"json-file rotation",
       R"({"log-driver":"json-file","log-opts":{"max-size":"10m","max-file":"3"}})",
       {{"tag", "{{.Name}}"}},
       "json-file",
       {"max-file", "max-size"}},
      {"rotation under the default driver",
       R"({"log-opts":{"max-size":"10m"}})",
       {{"tag", "{{.Name}}"}},
       "json-file",
       {"max-size"}},
      {"local driver",
       R"({"log-driver":"local","log-opts":{"max-size":"20m","compress":"false","mode":"non-blocking","max-buffer-size":"4m"}})",
       {{"mode", "non-blocking"}, {"max-buffer-size", "4m"}, {"tag", "{{.Name}}"}},
       "local",
       {"compress", "max-size"}},
      {"syslog already, with a stray rotation option",
       R"({"log-driver":"syslog","log-opts":{"tag":"{{.Name}}","max-size":"1m","syslog-address":"udp://10.0.0.1:514"}})",
       {{"tag", "{{.Name}}"}, {"syslog-address", "udp://10.0.0.1:514"}},
       "syslog",
       {"max-size"}},
      {"options syslog takes",
       R"({"log-driver":"json-file","log-opts":{"labels":"a","env":"X","syslog-facility":"local0","cache-disabled":"true"}})",
       {{"labels", "a"},
        {"env", "X"},
        {"syslog-facility", "local0"},
        {"cache-disabled", "true"},
        {"tag", "{{.Name}}"}},
       "json-file",
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::InstallCapturingLogger();
    TempDir dir;
    auto daemon = dir / "daemon.json";
    WriteFile(daemon, c.in);
    DockerConf conf(daemon.string(), (dir / "drop-in.conf").string());
    bool dumped = false;
    ASSERT_TRUE(Reconfigure(conf, "", true, &dumped));
    ASSERT_TRUE(dumped);
    auto out = nlohmann::json::parse(ReadFile(daemon));
    EXPECT_EQ(out["log-driver"], "syslog");
    EXPECT_EQ(out["log-opts"], c.wantOpts);
    std::string text = kiv::testing::CapturedText();
    size_t warnings = 0;
    for (size_t at = text.find("WARN\t"); at != std::string::npos;
         at = text.find("WARN\t", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, c.leftOut.size()) << text;
    for (const auto &option : c.leftOut) {
      EXPECT_TRUE(Logged("WARN", "the log option " + option + " (" + c.driver +
                                     " driver) is left out: the syslog driver does not take it"))
          << text;
    }
    // The next run finds nothing more to leave out.
    DockerConf again(daemon.string(), (dir / "drop-in.conf").string());
    EXPECT_FALSE(Reconfigure(again, "", true, &dumped));
  }
}

TEST(SystemdWordsTest, SplitsAsSystemdReadsAndQuotesBackTheSame) {
  struct Case {
    const char *in;
    std::optional<std::vector<std::string>> values;
  };
  const Case cases[] = {
      {R"("A=1" "B=2")", std::vector<std::string>{"A=1", "B=2"}},
      {"  A=1\t'B=x y'  C=\"q\"r ", std::vector<std::string>{"A=1", "B=x y", "C=qr"}},
      {R"("A=a\"b\\c" B=\x41\s)", std::vector<std::string>{"A=a\"b\\c", "B=A "}},
      {"", std::vector<std::string>{}},
      {R"("A=1)", std::nullopt},
      {R"(A=1\)", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    auto words = SplitSystemdWords(c.in);
    ASSERT_EQ(words.has_value(), c.values.has_value());
    if (!words) {
      continue;
    }
    std::vector<std::string> values;
    for (const auto &w : *words) {
      values.push_back(w.value);
      auto again = SplitSystemdWords(QuoteSystemdWord(w.value));
      ASSERT_TRUE(again && again->size() == 1);
      EXPECT_EQ(again->front().value, w.value);
    }
    EXPECT_EQ(values, *c.values);
  }
}

TEST(DockerConfTest, NewFilesGetTheirModesAndExistingOnesKeepThem) {
  kiv::testing::InstallCapturingLogger();
  TempDir dir;
  auto daemon = dir / "etc/docker/daemon.json";
  auto dropIn = dir / "proxy/http-proxy.conf";
  WriteFile(dropIn, "[Service]\n");
  ::chmod(dropIn.c_str(), 0600);
  DockerConf conf(daemon.string(), dropIn.string());
  bool dumped = false;
  ASSERT_TRUE(Reconfigure(conf, "http://p:1", true, &dumped));
  struct stat st;
  ASSERT_EQ(::stat(daemon.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir / "etc/docker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(dropIn.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(Logged("INFO", "created missing docker.json configuration directory " +
                                 (dir / "etc/docker").string()));
  EXPECT_TRUE(Logged("INFO", "docker.json updated"));
  EXPECT_TRUE(Logged("INFO", "docker proxy configuration updated"));
}

// Restore undoes exactly what Dump wrote: earlier bytes and mode, or no file where there was none.
TEST(DaemonConfigTest, RestorePutsBackWhatDumpReplaced) {
  struct Case {
    const char *name;
    std::optional<std::string> daemon, dropIn, containers;
    mode_t mode;
    bool daemonLink = false; // daemon.json is a link to a file elsewhere
  };
  const Case cases[] = {
      {"no files", std::nullopt, std::nullopt, std::nullopt, 0644},
      {"files of the operator's", "{\"debug\": true}\n",
       "[Service]\nEnvironment=\"NO_PROXY=local\"\n", "[network]\ndns_bind_port = 53\n", 0600},
      // The link comes back, its target gets the bytes back: not a root file in its place.
      {"daemon.json a link", "{\"debug\": true}\n", std::nullopt, std::nullopt, 0640, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::InstallCapturingLogger();
    TempDir dir;
    auto daemon = dir / "docker/daemon.json";
    auto dropIn = dir / "docker.service.d/http-proxy.conf";
    auto containers = dir / "containers/containers.conf";
    auto real = dir / "etc-real/daemon.json";
    if (c.daemonLink) {
      std::filesystem::create_directories(daemon.parent_path());
      std::filesystem::create_symlink("../etc-real/daemon.json", daemon);
    }
    for (const auto &[path, text] : {std::pair{c.daemonLink ? real : daemon, c.daemon},
                                     {dropIn, c.dropIn},
                                     {containers, c.containers}}) {
      Put(path, text);
      if (text) {
        ::chmod(path.c_str(), c.mode);
      }
    }
    DockerConf docker(daemon.string(), dropIn.string());
    ContainersConf podman(containers.string());
    for (EngineConfigInterface *conf : {static_cast<EngineConfigInterface *>(&docker),
                                        static_cast<EngineConfigInterface *>(&podman)}) {
      bool dumped = false;
      ASSERT_TRUE(Reconfigure(*conf, "http://proxy:3128", true, &dumped));
      ASSERT_TRUE(dumped);
      EXPECT_TRUE(conf->Restore());
    }
    for (const auto &[path, text] :
         {std::pair{daemon, c.daemon}, {dropIn, c.dropIn}, {containers, c.containers}}) {
      SCOPED_TRACE(path.string());
      EXPECT_EQ(Content(path), text);
      struct stat st {};
      if (text && ::stat(path.c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 07777, c.mode);
      }
    }
    EXPECT_TRUE(Logged("INFO", daemon.string() + " put back as it was before this run"));
    if (c.daemonLink) {
      EXPECT_TRUE(std::filesystem::is_symlink(daemon));
      EXPECT_EQ(std::filesystem::read_symlink(daemon), "../etc-real/daemon.json");
      EXPECT_EQ(Content(real), c.daemon);
    }
  }
}

// Nothing written, nothing to put back; a file that cannot be written back is reported.
TEST(DaemonConfigTest, RestoreWithoutDumpIsANoOpAndFailuresAreReported) {
  kiv::testing::InstallCapturingLogger();
  TempDir dir;
  auto daemon = dir / "docker/daemon.json";
  WriteFile(daemon, "{}\n");
  DockerConf conf(daemon.string(), (dir / "dropin.conf").string());
  EXPECT_TRUE(conf.Restore());
  EXPECT_EQ(ReadFile(daemon), "{}\n");

  bool dumped = false;
  ASSERT_TRUE(Reconfigure(conf, "", true, &dumped));
  ASSERT_TRUE(dumped);
  std::filesystem::remove(daemon);
  std::filesystem::create_directory(daemon); // the rename over it fails
  EXPECT_FALSE(conf.Restore());
  EXPECT_NE(kiv::testing::CapturedText().find("ERROR\tcannot put back " + daemon.string() + ": "),
            std::string::npos)
      << kiv::testing::CapturedText();
}

// The engines read their files as root; a proxy login in one is for root's eyes only.
TEST(DaemonConfigTest, FileWithAProxyLoginIsReadableByRootOnly) {
  struct Case {
    const char *proxy;
    bool existing;
    mode_t want;
  };
  const Case cases[] = {
      {"http://user:p%40ss@proxy:3128", false, 0600},
      {"http://user:p%40ss@proxy:3128", true, 0600},
      {"http://proxy:3128", false, 0644},
      {"http://proxy:3128", true, 0640},
  };
  for (bool docker : {true, false}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(docker ? "drop-in " : "containers.conf ") + c.proxy +
                   (c.existing ? " over a 0640 file" : " new"));
      kiv::testing::InstallCapturingLogger();
      TempDir dir;
      auto file = dir / "engine.conf";
      if (c.existing) {
        WriteFile(file, docker ? "[Service]\n" : "[engine]\n");
        ::chmod(file.c_str(), 0640);
      }
      std::unique_ptr<EngineConfigInterface> conf;
      if (docker) {
        conf = std::make_unique<DockerConf>((dir / "daemon.json").string(), file.string());
      } else {
        conf = std::make_unique<ContainersConf>(file.string());
      }
      bool dumped = false;
      ASSERT_TRUE(Reconfigure(*conf, c.proxy, false, &dumped));
      ASSERT_TRUE(dumped);
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.want);
    }
  }
}

TEST(DockerConfTest, UnreadableDaemonJsonLeavesItAloneAndStillHandlesTheProxy) {
  for (const char *bad : {"", "[1,2]", "{\"a\":"}) {
    SCOPED_TRACE(bad);
    kiv::testing::InstallCapturingLogger();
    TempDir dir;
    auto daemon = dir / "daemon.json";
    auto dropIn = dir / "http-proxy.conf";
    WriteFile(daemon, bad);
    DockerConf conf(daemon.string(), dropIn.string());
    bool dumped = false;
    EXPECT_TRUE(Reconfigure(conf, "http://p:1", true, &dumped));
    EXPECT_TRUE(dumped);
    EXPECT_EQ(ReadFile(daemon), bad);
    EXPECT_TRUE(std::filesystem::exists(dropIn));
    EXPECT_TRUE(Logged("ERROR", "invalid usage - docker.json configuration not loaded"));
  }
  EXPECT_TRUE(Logged("ERROR", "cannot extract the docker.json configuration: not valid JSON"));

  // Neither part readable: nothing loaded at all.
  kiv::testing::InstallCapturingLogger();
  TempDir dir;
  std::filesystem::create_directories(dir / "daemon.json");
  std::filesystem::create_directories(dir / "http-proxy.conf");
  DockerConf conf((dir / "daemon.json").string(), (dir / "http-proxy.conf").string());
  EXPECT_FALSE(conf.Load());
}

TEST(DockerConfTest, Ipv6AddressPoolAmongTheDefaultPools) {
  struct Case {
    const char *name;
    std::optional<std::string> daemon;
    bool has;
  };
  const Case cases[] = {
      {"no daemon.json", std::nullopt, false},
      {"no pools", kConfiguredJson, false},
      {"IPv4 pools only", R"({"default-address-pools":[{"base":"10.10.0.0/16","size":24}]})",
       false},
      {"an IPv6 pool beside IPv4",
       R"({"default-address-pools":[{"base":"10.10.0.0/16","size":24},)"
       R"({"base":"fd00:db8::/48","size":64}]})",
       true},
      {"pools of the wrong type", R"({"default-address-pools":{"base":"fd00::/48"}})", false},
      {"not JSON", "{", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto daemon = dir / "docker/daemon.json";
    Put(daemon, c.daemon);
    DockerConf conf(daemon.string(), (dir / "drop-in.conf").string());
    EXPECT_EQ(conf.HasIpv6AddressPool(), c.has);
  }
}

TEST(ContainersConfTest, RewritesTheEngineAndContainersSections) {
  struct Case {
    const char *name;
    std::optional<std::string> in;
    std::string proxy;
    bool changed;
    std::optional<std::string> out;
  };
  const std::string settled = "[engine]\nselinux_enabled=false\n[containers]\nlabel = false\n";
  const Case cases[] = {
      {"missing file", std::nullopt, "", true, settled},
      {"already settled", settled, "", false, settled},
      {"third variable stays first",
       "[containers]\ndefault_ulimits = [\"nofile=1024:1024\"]\nlabel=true\n\n[engine]\n"
       "cgroup_manager = \"cgroupfs\"\nenv = [\n  \"FOO=bar\",\n  \"HTTP_PROXY=http://old:1\",\n]\n"
       "selinux_enabled = true\n[network]\nx = 1\n",
       "http://p:1", true,
       "[network]\nx = 1\n\n[engine]\ncgroup_manager = \"cgroupfs\"\nenv = [\n  \"FOO=bar\",\n"
       "  \"HTTP_PROXY=http://p:1\",\n  \"HTTPS_PROXY=http://p:1\"\n]\nselinux_enabled=false\n"
       "[containers]\ndefault_ulimits = [\"nofile=1024:1024\"]\nlabel = false\n"},
      {"proxy removed, other entry kept",
       "[engine]\nenv = [\n\"A=1\" "
       ",\n\"https_proxy=http://p:1\"\n]\nselinux_enabled=false\n[containers]\nlabel = false\n",
       "", true,
       "[engine]\nenv = [\n  \"A=1\"\n]\nselinux_enabled=false\n[containers]\nlabel = false\n"},
      // A sub-table is a table of its own: nothing of the installer's goes into it.
      {"dotted headers",
       "[engine] # the engine\ncgroup_manager = \"systemd\"\n[engine.volume_plugins]\n"
       "foo = \"/run/foo.sock\"\n[ containers . x ]\ny = 1\n",
       "", true,
       "[engine.volume_plugins]\nfoo = \"/run/foo.sock\"\n[ containers . x ]\ny = 1\n\n[engine]\n"
       "cgroup_manager = \"systemd\"\nselinux_enabled=false\n[containers]\nlabel = false\n"},
      // Owned keys in the forms operators write them are replaced, never written twice.
      {"owned keys on one line and with comments",
       "[engine]\nenv = [\"FOO=1\", \"HTTP_PROXY=http://old:1\"] # via the proxy\n"
       "selinux_enabled = false # no labels\n[containers]\nlabel=true   # comment\n",
       "http://p:1", true,
       "[engine]\nenv = [\n  \"FOO=1\",\n  \"HTTP_PROXY=http://p:1\",\n  "
       "\"HTTPS_PROXY=http://p:1\"\n]\n"
       "selinux_enabled=false\n[containers]\nlabel = false\n"},
      {"multi-line env with comments, literal and escaped strings",
       "[engine]\nenv = [ # proxies\n  'A=x', # a\n  \"B=\\\"q\\\" # not a comment\",\n"
       "  \"https_proxy=http://old:1\"\n  ,]\nevents_logger = \"file\"\n",
       "http://p:1", true,
       "[engine]\nevents_logger = \"file\"\nenv = [\n  'A=x',\n  \"B=\\\"q\\\" # not a comment\",\n"
       "  \"HTTP_PROXY=http://p:1\",\n  \"HTTPS_PROXY=http://p:1\"\n]\n"
       "selinux_enabled=false\n[containers]\nlabel = false\n"},
      // A multi-line string holds text, not headers or keys.
      {"multi-line string in another table",
       "[network]\nnote = \"\"\"\n[engine]\nselinux_enabled = true\n\"\"\"\n", "", true,
       "[network]\nnote = \"\"\"\n[engine]\nselinux_enabled = true\n\"\"\"\n\n[engine]\n"
       "selinux_enabled=false\n[containers]\nlabel = false\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::InstallCapturingLogger();
    TempDir dir;
    auto path = dir / "containers/containers.conf";
    Put(path, c.in);
    ContainersConf conf(path.string());
    bool dumped = false;
    EXPECT_EQ(Reconfigure(conf, c.proxy, true, &dumped), c.changed);
    EXPECT_EQ(dumped, c.changed);
    EXPECT_EQ(Content(path), c.out);

    ContainersConf again(path.string());
    EXPECT_FALSE(Reconfigure(again, c.proxy, true, &dumped));
  }
}

// A value that is never closed would take in what the installer writes after it.
TEST(ContainersConfTest, UnclosedValueStopsTheLoad) {
  for (const char *text : {"[network]\nx = [\n  1,\n", "[engine]\nnote = \"\"\"\nnever closed\n"}) {
    SCOPED_TRACE(text);
    kiv::testing::InstallCapturingLogger();
    TempDir dir;
    WriteFile(dir / "containers.conf", text);
    ContainersConf conf((dir / "containers.conf").string());
    EXPECT_FALSE(conf.Load());
    EXPECT_NE(kiv::testing::CapturedText().find("cannot parse containers.conf: the value of "),
              std::string::npos);
  }
}

TEST(ContainersConfTest, MalformedEnvironmentStopsTheLoad) {
  for (const char *text :
       {"[engine]\nenv = [\n  HTTP_PROXY=unquoted\n]\n",
        "[engine]\nenv = \"HTTP_PROXY=not-an-array\"\n", "[engine]\nenv = [\"A=1\" \"B=2\"]\n",
        "[engine]\nenv = [\"A=\\q\"]\n"}) {
    SCOPED_TRACE(text);
    kiv::testing::InstallCapturingLogger();
    TempDir dir;
    WriteFile(dir / "containers.conf", text);
    ContainersConf conf((dir / "containers.conf").string());
    EXPECT_FALSE(conf.Load());
    EXPECT_TRUE(Logged("WARN", "cannot parse the engine environment values in containers.conf"));
    EXPECT_EQ(ReadFile(dir / "containers.conf"), text);
  }
}

// Files as operators keep them: the installer's settings go in, the operator's stay, and what the
// syslog switch leaves out is named.
TEST(DaemonConfigTest, HostFilesKeepTheOperatorsSettings) {
  using corpus::HostFile;
  for (const auto &c : corpus::HostCases()) {
    SCOPED_TRACE(c.name);
    kiv::testing::InstallCapturingLogger();
    TempDir dir;
    auto daemon = dir / "daemon.json";
    auto dropIn = dir / "http-proxy.conf";
    auto containers = dir / "containers.conf";
    auto path = c.file == HostFile::DaemonJson     ? daemon
                : c.file == HostFile::DockerDropIn ? dropIn
                                                   : containers;
    WriteFile(path, c.text);
    auto make = [&]() -> std::unique_ptr<EngineConfigInterface> {
      if (c.file == HostFile::ContainersConf) {
        return std::make_unique<ContainersConf>(containers.string());
      }
      return std::make_unique<DockerConf>(daemon.string(), dropIn.string());
    };
    auto conf = make();
    bool dumped = false;
    ASSERT_TRUE(Reconfigure(*conf, corpus::kCorpusProxy, true, &dumped));
    ASSERT_TRUE(dumped);
    std::string out = ReadFile(path);
    for (const auto &line : c.keptLines) {
      EXPECT_NE(("\n" + out).find("\n" + line + "\n"), std::string::npos) << line << "\n" << out;
    }
    if (c.file == HostFile::DaemonJson) {
      auto in = nlohmann::json::parse(c.text);
      auto written = nlohmann::json::parse(out);
      for (const auto &[key, value] : in.items()) {
        if (key != "log-driver" && key != "log-opts") {
          EXPECT_EQ(written[key], value) << key;
        }
      }
      const auto options = in.value("log-opts", nlohmann::json::object());
      for (const auto &[option, value] : options.items()) {
        bool leftOut = std::find(c.leftOutLogOptions.begin(), c.leftOutLogOptions.end(), option) !=
                       c.leftOutLogOptions.end();
        EXPECT_EQ(written["log-opts"].contains(option), !leftOut) << option;
        if (leftOut) {
          EXPECT_NE(kiv::testing::CapturedText().find("the log option " + option + " ("),
                    std::string::npos)
              << option;
        }
      }
      EXPECT_EQ(written["log-driver"], "syslog");
    }
    if (c.file == HostFile::ContainersConf) {
      // A key written twice is a file Podman refuses.
      for (const char *key : {"env", "selinux_enabled", "label"}) {
        size_t count = 0;
        for (const auto &line : SplitConfigLines(out)) {
          std::string t = TrimBlanks(line);
          count += t.starts_with(key) && TrimBlanks(t.substr(std::strlen(key))).starts_with("=");
        }
        EXPECT_EQ(count, 1u) << key << "\n" << out;
      }
    }
    auto again = make();
    EXPECT_FALSE(Reconfigure(*again, corpus::kCorpusProxy, true, &dumped)) << out;
  }
}

// A line of a few hundred thousand characters made std::regex run out of stack while the
// file was read. Such lines are now kept as they are, uninterpreted.
TEST(EngineConfigLinesTest, OverlongLinesAreKeptAsTheyAre) {
  const std::string huge(200000, 'a');
  const std::string environment = "Environment=\"HTTP_PROXY=http://" + huge + "\"";
  const std::string section = "[" + huge + "]";
  struct Case {
    const char *name;
    bool docker;
    std::string in;
    std::string keptLine;
  };
  const Case cases[] = {
      {"drop-in environment line", true, "[Service]\n" + environment + "\n", environment},
      {"drop-in section header", true, section + "\nx=1\n", section},
      {"containers.conf engine line", false, "[engine]\nruntime = \"" + huge + "\"\n",
       "runtime = \"" + huge + "\""},
      {"containers.conf section header", false, section + "\nx=1\n", section},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::InstallCapturingLogger();
    TempDir dir;
    auto path = dir / "file.conf";
    WriteFile(path, c.in);
    std::unique_ptr<EngineConfigInterface> conf;
    if (c.docker) {
      conf = std::make_unique<DockerConf>((dir / "daemon.json").string(), path.string());
    } else {
      conf = std::make_unique<ContainersConf>(path.string());
    }
    bool dumped = false;
    EXPECT_TRUE(Reconfigure(*conf, "http://p:1", false, &dumped));
    EXPECT_TRUE(dumped);
    std::string out = ReadFile(path);
    EXPECT_NE(out.find(c.keptLine + "\n"), std::string::npos);
    EXPECT_NE(out.find("HTTP_PROXY=http://p:1\""), std::string::npos);
  }
}

} // namespace
} // namespace kiv::engine
