#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/identity/identity.h"
#include "support/capture_logger.h"
#include "support/fake_clock.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace kiv::identity {
namespace {

using kiv::testing::Logged;

struct IdentityFixture {
  kiv::testing::TempDir dir;
  config::Configuration cfg;
  std::shared_ptr<kiv::testing::FakeHttpScript> script =
      std::make_shared<kiv::testing::FakeHttpScript>();
  kiv::testing::FakeClock clock;
  std::unique_ptr<api::SyntheticsApi> syntheticsApi;
  int apiRequests = 0;

  IdentityFixture() {
    kiv::testing::InstallCapturingLogger();
    cfg.application.installationPath = dir.path().string();
    cfg.application.userId = ::getuid();
    cfg.application.groupId = ::getgid();
    cfg.type.synthetics = true;
    cfg.synthetics.apiUrlToken = "https://token.example.test";
    ::mkdir((dir.path() / "identity").c_str(), 0755);
  }
  void writeAllFiles() {
    for (const char *name : {"cert.pem", "key.pem", "ca.pem", "location.txt"}) {
      kiv::testing::WriteFile(dir.path() / "identity" / name, "x");
    }
  }
  Identity make() {
    return Identity(cfg, [this]() -> api::SyntheticsApi * {
      ++apiRequests;
      if (!syntheticsApi) {
        syntheticsApi = api::CreateSyntheticsApi(
            cfg, std::chrono::seconds(30), kiv::testing::FakeFactory(script),
            {&clock, [this] { return std::make_unique<kiv::testing::FakeTimer>(clock); }, {}}, {});
      }
      return syntheticsApi.get();
    });
  }
};

TEST(IdentityCheckTest, TokenAndFilesMustAgree) {
  struct Case {
    bool synthetics;
    bool token;
    bool files;
    bool want;
    std::string wantError; // "%s" stands for the identity directory
  };
  const Case cases[] = {
      {true, false, false, false, "no identity certificates found and no one-time-token provided"},
      {true, false, true, true, ""},
      {true, true, false, true, ""},
      {true, true, true, false,
       "identity certificates already present and one-time-token provided; if you want to generate "
       "new certificates "
       "delete the %s directory first"},
      {false, false, false, true, ""},
      {false, true, true, true, ""},
  };
  for (const auto &c : cases) {
    IdentityFixture f;
    f.cfg.type.synthetics = c.synthetics;
    f.cfg.station.oneTimeToken = c.token ? "ott" : "";
    if (c.files) {
      f.writeAllFiles();
    }
    Identity id = f.make();
    EXPECT_TRUE(id.ready);
    EXPECT_EQ(id.hasCertificates, c.synthetics && c.files);
    EXPECT_EQ(id.Check(), c.want) << c.synthetics << c.token << c.files;
    if (!c.wantError.empty()) {
      std::string msg = c.wantError;
      auto at = msg.find("%s");
      if (at != std::string::npos) {
        msg.replace(at, 2, (f.dir.path() / "identity").string());
      }
      EXPECT_TRUE(Logged("ERROR", msg)) << kiv::testing::CapturedText();
    }
  }
}

TEST(IdentityLoadTest, NothingToDoWithoutSyntheticsOrWithFiles) {
  for (bool synthetics : {false, true}) {
    IdentityFixture f;
    f.cfg.type.synthetics = synthetics;
    if (synthetics) {
      f.writeAllFiles();
    }
    Identity id = f.make();
    EXPECT_TRUE(id.Load());
    EXPECT_EQ(f.apiRequests, 0);
    EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "identity" / "key.pem") && !synthetics);
  }
}

TEST(IdentityLoadTest, RefusedOrIncompleteAnswers) {
  struct Case {
    const char *name;
    long status;
    std::string body;
    std::string wantError;
  };
  const Case cases[] = {
      {"refused token", 403, "{}", "cannot unpack the identity certificate"},
      {"empty location id", 201, R"({"si_id":"","svid_cert_pem":"C","svid_chain_pem":"CC"})",
       "the location ID is empty"},
  };
  for (const auto &c : cases) {
    IdentityFixture f;
    f.cfg.station.oneTimeToken = "ott";
    f.cfg.station.locationId = "old";
    f.script->Respond(c.status, "x", c.body);
    Identity id = f.make();
    EXPECT_FALSE(id.Load()) << c.name;
    EXPECT_TRUE(Logged("ERROR", c.wantError)) << c.name << kiv::testing::CapturedText();
    EXPECT_FALSE(id.hasCertificates);
    EXPECT_EQ(f.cfg.station.locationId, c.status == 201 ? "" : "old") << c.name;
    struct stat st {};
    ASSERT_EQ(::stat((f.dir.path() / "identity" / "key.pem").c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const char *other : {"cert.pem", "ca.pem", "location.txt"}) {
      EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "identity" / other))
          << c.name << " " << other;
    }
  }
}

TEST(IdentityLoadTest, ExistingKeyFileIsTightened) {
  IdentityFixture f;
  f.cfg.station.oneTimeToken = "ott";
  auto key = f.dir.path() / "identity" / "key.pem";
  kiv::testing::WriteFile(key, "old");
  ::chmod(key.c_str(), 0644);
  f.script->Respond(403, "403 Forbidden", "{}");
  Identity id = f.make();
  EXPECT_FALSE(id.Load());
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kiv::testing::ReadFile(key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
}

} // namespace
} // namespace kiv::identity
