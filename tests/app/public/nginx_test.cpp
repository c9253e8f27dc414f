#include "app/public/nginx.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/build/embedded_files.h"
#include "app/host/process_runner.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::publicweb {
namespace {

namespace fs = std::filesystem;
using kiv::testing::CapturedText;
using kiv::testing::Logged;
using kiv::testing::ReadFile;
using kiv::testing::TempDir;
using kiv::testing::WriteFile;

/// Carried files held in memory; `unreadable` are listed but cannot be read.
class MapFiles : public NginxFiles {
public:
  explicit MapFiles(std::map<std::string, std::string> files, std::vector<std::string> broken = {})
      : files_(std::move(files)), unreadable_(std::move(broken)) {}

  std::optional<std::vector<std::string>> List(const std::string &directory) const override {
    std::vector<std::string> names;
    auto add = [&](const std::string &path) {
      if (path.rfind(directory + "/", 0) == 0) {
        names.push_back(path.substr(directory.size() + 1));
      }
    };
    for (const auto &[path, content] : files_) {
      add(path);
    }
    for (const auto &path : unreadable_) {
      add(path);
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) {
      return std::nullopt;
    }
    return names;
  }
  std::optional<std::string> Read(const std::string &path) const override {
    auto it = files_.find(path);
    return it == files_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

private:
  std::map<std::string, std::string> files_;
  std::vector<std::string> unreadable_;
};

const std::map<std::string, std::string> kCarried = {
    {"certs/wildcard_staging.crt", "CERT for wildcard_staging.example\n"},
    {"certs/wildcard_staging.key", "KEY\n"},
    {"sites-available/tessmoor.conf", "ssl_certificate /etc/ssl/kiv/wildcard_staging.crt;\n"
                                      "ssl_certificate_key /etc/ssl/kiv/wildcard_staging.key;\n"},
};

config::Configuration PublicStation(const fs::path &root, bool staging) {
  config::Configuration cfg;
  cfg.type.isPublic = true;
  cfg.type.staging = staging;
  cfg.application.publicNginxPath = root.string();
  return cfg;
}

using kiv::testing::ModeOf;

gid_t GroupOf(const fs::path &path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_gid;
}

std::vector<std::string> FilesBelow(const fs::path &root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) {
    return out;
  }
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      out.push_back(fs::relative(entry.path(), root).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PublicNginxTest, ProductionAndStagingStationsGetTheirNamesAndContents) {
  struct Case {
    const char *what;
    bool staging;
    const char *rootName;
    std::map<std::string, std::string> want; // path below the root -> content
  };
  const Case cases[] = {
      {"production drops _staging from names and contents",
       false,
       "kiv-nginx",
       {{"certs/wildcard.crt", "CERT for wildcard.example\n"},
        {"certs/wildcard.key", "KEY\n"},
        {"sites-available/tessmoor.conf", "ssl_certificate /etc/ssl/kiv/wildcard.crt;\n"
                                          "ssl_certificate_key /etc/ssl/kiv/wildcard.key;\n"}}},
      {"staging keeps the files as carried", true, "kiv-nginx", kCarried},
      {"a directory named _staging keeps its name",
       false,
       "nginx_staging",
       {{"certs/wildcard.crt", "CERT for wildcard.example\n"},
        {"certs/wildcard.key", "KEY\n"},
        {"sites-available/tessmoor.conf", "ssl_certificate /etc/ssl/kiv/wildcard.crt;\n"
                                          "ssl_certificate_key /etc/ssl/kiv/wildcard.key;\n"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kiv::testing::InstallCapturingLogger();
    TempDir tmp;
    fs::path root = tmp / c.rootName / "public";
    config::Configuration cfg = PublicStation(root, c.staging);
    ASSERT_TRUE(DumpNginxConfig(cfg, true, MapFiles(kCarried))) << CapturedText();
    std::vector<std::string> names;
    for (const auto &[path, content] : c.want) {
      names.push_back(path);
      EXPECT_EQ(ReadFile(root / path), content) << path;
    }
    EXPECT_EQ(FilesBelow(root), names);
    for (const char *dir : {"", "certs", "sites-available"}) {
      EXPECT_EQ(ModeOf(root / dir), 0755u) << dir;
    }
    // nginx runs as the station's user and group: the group reads the key, nobody else does.
    for (const auto &[path, content] : c.want) {
      bool key = path.ends_with(".key");
      EXPECT_EQ(ModeOf(root / path), key ? 0640u : 0644u) << path;
      if (key) {
        EXPECT_EQ(GroupOf(root / path), static_cast<gid_t>(cfg.application.groupId));
      }
    }
  }
}

TEST(PublicNginxTest, ExistingFilesAreKeptAndTheOthersCopied) {
  kiv::testing::InstallCapturingLogger();
  TempDir tmp;
  fs::path root = tmp / "nginx";
  const std::string own = "operator's own certificate\n\x01\xff";
  WriteFile(root / "certs/wildcard.crt", own);
  ::chmod((root / "certs/wildcard.crt").c_str(), 0600);
  ASSERT_TRUE(DumpNginxConfig(PublicStation(root, false), true, MapFiles(kCarried)));
  EXPECT_EQ(ReadFile(root / "certs/wildcard.crt"), own);
  EXPECT_EQ(ModeOf(root / "certs/wildcard.crt"), 0600u);
  EXPECT_TRUE(Logged("DEBUG", "file " + (root / "certs/wildcard.crt").string() +
                                  " already exists, skipping"));
  EXPECT_EQ(ReadFile(root / "certs/wildcard.key"), "KEY\n");
  EXPECT_FALSE(ReadFile(root / "sites-available/tessmoor.conf").empty());

  // A second run changes nothing, whatever the carried files say now.
  auto changed = kCarried;
  changed["sites-available/tessmoor.conf"] = "changed\n";
  ASSERT_TRUE(DumpNginxConfig(PublicStation(root, false), true, MapFiles(changed)));
  EXPECT_NE(ReadFile(root / "sites-available/tessmoor.conf"), "changed\n");
}

// Rendered, the files go below a directory held open: they land at their place relative to it,
// a planted link in a folder's place is refused and one in a file's place counts as the
// operator's file; nothing is written through either.
TEST(PublicNginxTest, RenderedBelowAnOpenDirectoryNeverThroughALink) {
  struct Case {
    const char *what;
    const char *plant; // below nginx/, a link to the folder outside
    bool ok;
  };
  const Case cases[] = {
      {"nothing planted", nullptr, true},
      {"the certs folder", "certs", false},
      {"the key", "certs/wildcard.key", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kiv::testing::InstallCapturingLogger();
    TempDir tmp;
    const fs::path render = tmp / "render";
    const fs::path outside = tmp / "outside";
    fs::create_directories(render / "nginx/certs");
    fs::create_directories(outside);
    if (c.plant != nullptr) {
      fs::remove(render / "nginx" / c.plant);
      fs::create_symlink(outside, render / "nginx" / c.plant);
    }
    std::string why;
    const auto into = host::OpenDirectory::Open(render.string(), &why);
    ASSERT_TRUE(into.Valid()) << why;
    EXPECT_EQ(DumpNginxConfigInto(PublicStation(tmp / "installed", false), true, MapFiles(kCarried),
                                  into, "nginx"),
              c.ok)
        << CapturedText();
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(tmp / "installed"));
    if (c.ok) {
      EXPECT_EQ(ReadFile(render / "nginx/certs/wildcard.crt"), "CERT for wildcard.example\n");
      EXPECT_FALSE(ReadFile(render / "nginx/sites-available/tessmoor.conf").empty());
    }
  }
}

TEST(PublicNginxTest, RefusalsAndFailures) {
  struct Case {
    const char *what;
    bool isPublic;
    bool publicBuild;
    std::map<std::string, std::string> files;
    std::vector<std::string> unreadable;
    const char *level;
    std::string message; // "%ROOT%" stands for the nginx directory
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"TOVO installation",
       false,
       true,
       kCarried,
       {},
       "DEBUG",
       "not dumping public nginx configuration - TOVO installation",
       {}},
      {"TOVO build",
       true,
       false,
       kCarried,
       {},
       "WARN",
       "not dumping public nginx configuration - not a public installer",
       {}},
      {"carried directory missing",
       true,
       true,
       {{"certs/wildcard_staging.crt", "C"}},
       {},
       "ERROR",
       "cannot read the embedded nginx directory: no carried directory nginx/sites-available",
       {"certs/wildcard.crt"}},
      {"carried file unreadable",
       true,
       true,
       {{"certs/b.crt", "B"}},
       {"certs/a.crt"},
       "ERROR",
       "cannot read embeded file certs/a.crt: no such carried file",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kiv::testing::InstallCapturingLogger();
    TempDir tmp;
    fs::path root = tmp / "nginx";
    config::Configuration cfg = PublicStation(root, false);
    cfg.type.isPublic = c.isPublic;
    EXPECT_FALSE(DumpNginxConfig(cfg, c.publicBuild, MapFiles(c.files, c.unreadable)));
    EXPECT_TRUE(Logged(c.level, c.message)) << CapturedText();
    EXPECT_EQ(FilesBelow(root), c.left);
    if (std::string(c.level) != "ERROR") {
      EXPECT_FALSE(fs::exists(root));
    }
  }
}

host::ProcessResult RunTool(std::vector<std::string> argv) {
  host::ProcessRequest request;
  request.argv = std::move(argv);
  request.deadline = std::chrono::minutes(1);
  return host::GetProcessRunner().Run(request);
}

std::string Output(const host::ProcessResult &r) {
  return r.error + "\n" + r.output + r.errorOutput;
}

// The pair the build carries: the server certificate first, then the CA that signed it, and the
// server's key in PKCS #8 form.
TEST(PublicNginxCarriedTest, PairIsAServerCertificateSignedByItsCaWithItsKey) {
  auto crt = build::FindEmbedded("nginx/certs/wildcard_staging.crt");
  auto key = build::FindEmbedded("nginx/certs/wildcard_staging.key");
  ASSERT_TRUE(crt && key);
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  std::string text(*crt);
  size_t second = text.find(begin, 1);
  ASSERT_EQ(text.find(begin), 0u);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(text.find(begin, second + 1), std::string::npos) << "more than two certificates";
  EXPECT_EQ(std::string(*key).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

  TempDir tmp;
  WriteFile(tmp / "server.pem", text.substr(0, second));
  WriteFile(tmp / "ca.pem", text.substr(second));
  WriteFile(tmp / "server.key", std::string(*key));
  auto verified = RunTool(
      {"openssl", "verify", "-CAfile", (tmp / "ca.pem").string(), (tmp / "server.pem").string()});
  EXPECT_TRUE(verified.Ok()) << Output(verified);
  auto certKey =
      RunTool({"openssl", "x509", "-noout", "-pubkey", "-in", (tmp / "server.pem").string()});
  auto ownKey = RunTool({"openssl", "pkey", "-pubout", "-in", (tmp / "server.key").string()});
  ASSERT_TRUE(certKey.Ok() && ownKey.Ok()) << Output(certKey) << Output(ownKey);
  EXPECT_EQ(certKey.output, ownKey.output);
}

TEST(PublicNginxCarriedTest, SiteRedirectsToTheDeploymentsWebAddress) {
  auto site = build::FindEmbedded("nginx/sites-available/tessmoor.conf");
  ASSERT_TRUE(site);
  EXPECT_EQ(std::string(*site).find("@KIV_"), std::string::npos);
  std::string url = ReadFile(fs::path(KIV_DEPLOYMENT_DIR) / "nginx/redirect_url");
  if (url.empty()) {
    GTEST_SKIP() << "the deployment brings its own site file";
  }
  url = url.substr(0, url.find('\n'));
  std::string redirect = "return 302 " + url + ";";
  // Both servers redirect "/".
  size_t first = std::string(*site).find(redirect);
  ASSERT_NE(first, std::string::npos) << *site;
  EXPECT_NE(std::string(*site).find(redirect, first + 1), std::string::npos);
}

// Debian's nginx reads the site as the station's nginx container would: from its site
// directory, with the copied pair at /etc/ssl/kiv (a private mount namespace puts it there).
TEST(PublicNginxCarriedTest, CopiedSitePassesNginxWithTheCopiedPair) {
  for (bool staging : {false, true}) {
    SCOPED_TRACE(staging ? "staging" : "production");
    kiv::testing::InstallCapturingLogger();
    TempDir tmp;
    fs::path root = tmp / "nginx";
    ASSERT_TRUE(DumpNginxConfig(PublicStation(root, staging), true, EmbeddedNginxFiles()))
        << CapturedText();
    std::string site = ReadFile(root / "sites-available/tessmoor.conf");
    std::string pair = staging ? "wildcard_staging" : "wildcard";
    EXPECT_NE(site.find("ssl_certificate /etc/ssl/kiv/" + pair + ".crt;"), std::string::npos);
    EXPECT_NE(site.find("ssl_certificate_key /etc/ssl/kiv/" + pair + ".key;"), std::string::npos);
    if (!staging) {
      EXPECT_EQ(site.find("_staging"), std::string::npos);
    }

    WriteFile(tmp / "nginx.conf", "error_log stderr;\npid " + (tmp / "nginx.pid").string() +
                                      ";\nevents {}\nhttp {\n  include " +
                                      (root / "sites-available/*.conf").string() + ";\n}\n");
    auto checked = RunTool({"unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs kiv-test /etc/ssl && mkdir /etc/ssl/kiv && "
                            "mount --bind \"$0\" /etc/ssl/kiv && "
                            // nginx opens its built-in log paths; the host may lack their folder.
                            "mount -t tmpfs kiv-test /var/log && mkdir /var/log/nginx && "
                            "exec nginx -t -c \"$1\"",
                            (root / "certs").string(), (tmp / "nginx.conf").string()});
    EXPECT_TRUE(checked.Ok()) << Output(checked);
    EXPECT_NE(checked.errorOutput.find("test is successful"), std::string::npos) << Output(checked);
  }
}

std::map<std::string, std::string> NamedLines(const std::string &text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (auto colon = line.find(": "); colon != std::string::npos) {
      out[line.substr(0, colon)] = line.substr(colon + 2);
    }
  }
  return out;
}

// The copied site served by Debian's nginx in private namespaces, asked what the station's
// visitors ask: "/" goes to the deployment's web address, the API is reached with and without the
// /api/prod prefix, assets are served with their cache headers, TLS 1.2 only.
TEST(PublicNginxCarriedTest, CopiedSiteAnswersAsAStationFront) {
  std::string url = ReadFile(fs::path(KIV_DEPLOYMENT_DIR) / "nginx/redirect_url");
  url = url.substr(0, url.find('\n'));
  kiv::testing::InstallCapturingLogger();
  TempDir tmp;
  fs::path root = tmp / "nginx";
  ASSERT_TRUE(DumpNginxConfig(PublicStation(root, false), true, EmbeddedNginxFiles()))
      << CapturedText();
  auto served = RunTool({"sh", std::string(KIV_SOURCE_DIR) + "/tests/app/public/serve_site.sh",
                         root.string(), tmp.path().string()});
  ASSERT_TRUE(served.Ok()) << Output(served);
  auto got = NamedLines(served.output);
  if (!url.empty()) {
    EXPECT_EQ(got["redirect"], "302 " + url);
    EXPECT_EQ(got["redirect_tls"], "302 " + url);
  }
  EXPECT_EQ(got["api_prod"], "path=/v1/ping host=127.0.0.1");
  EXPECT_EQ(got["api_tls"], "path=/v1/ping host=station.example");
  EXPECT_EQ(got["status"], "200");
  const std::string asset = got["asset"];
  EXPECT_EQ(asset.rfind("HTTP/1.1 200 OK|", 0), 0u) << asset;
  for (const char *header : {"|Cache-Control: private|", "|Community: qy|", "|Expires: "}) {
    EXPECT_NE(asset.find(header), std::string::npos) << header << " in " << asset;
  }
  EXPECT_TRUE(asset.ends_with("||body {}|")) << asset;
  EXPECT_EQ(got["tls13"], "000") << "a TLS 1.3 handshake must be refused";
  EXPECT_EQ(got["tls12"], "302");
}

} // namespace
} // namespace kiv::publicweb
