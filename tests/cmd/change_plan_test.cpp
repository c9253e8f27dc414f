#include "cmd/change_plan.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::cmd {
namespace {

using kiv::testing::WriteFile;

// Stands in for the real masking: every "secret" becomes "*****".
std::string MaskSecret(std::string_view text) {
  std::string s(text);
  for (size_t at = s.find("secret"); at != std::string::npos; at = s.find("secret", at)) {
    s.replace(at, 6, "*****");
  }
  return s;
}

class ChangePlanTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    cfg.application.installationPath = (dir / "opt/kiv").string();
    cfg.application.publicNginxPath = (dir / "opt/kiv-nginx").string();
  }
  std::string Render(const std::string &relative) const {
    return (dir / "render" / relative).string();
  }

  kiv::testing::TempDir dir;
  config::Configuration cfg;
};

TEST_F(ChangePlanTest, FileComparedByteForByte) {
  const std::string path = (dir / "host.env").string();
  struct Case {
    const char *name;
    std::optional<std::string> present; // nothing: no file
    std::string wanted;
    std::optional<std::string> action; // nothing: no change
  };
  const Case cases[] = {
      {"missing", std::nullopt, "A=1\n", "create"},
      {"equal", "A=1\n", "A=1\n", std::nullopt},
      {"differs", "A=1\n", "A=2\n", "change"},
      {"differs only by the final line end", "A=1", "A=1\n", "change"},
      {"empty stays empty", "", "", std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.present) {
      WriteFile(path, *c.present);
    }
    auto change = CompareFile(path, c.wanted, MaskSecret);
    ASSERT_EQ(change.has_value(), c.action.has_value());
    if (change) {
      EXPECT_EQ(change->action, *c.action);
      EXPECT_EQ(change->kind, "file");
      EXPECT_EQ(change->subject, path);
      EXPECT_EQ(change->before, c.present.value_or(""));
      EXPECT_EQ(change->after, c.wanted);
    }
  }
}

TEST_F(ChangePlanTest, FileTextsAreMaskedAndAnUnreadableFileCountsAsChanged) {
  const std::string path = (dir / "host.env").string();
  WriteFile(path, "PASSWORD=old-secret\n");
  auto change = CompareFile(path, "PASSWORD=new-secret\n", MaskSecret);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->before, "PASSWORD=old-*****\n");
  EXPECT_EQ(change->after, "PASSWORD=new-*****\n");
  EXPECT_EQ(change->diff, "--- " + path + "\n+++ " + path +
                              "\n@@ -1 +1 @@\n-PASSWORD=old-*****\n+PASSWORD=new-*****\n");

  // A secret that changed still counts, though the masked texts look alike.
  WriteFile(path, "PASSWORD=secret\n");
  change = CompareFile(path, "PASSWORD=secret2\n", MaskSecret);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->diff,
            "--- " + path + "\n+++ " + path + "\n@@ -1 +1 @@\n-PASSWORD=*****\n+PASSWORD=*****2\n");
  WriteFile(path, "PASSWORD=secret-a\n");
  change = CompareFile(path, "PASSWORD=secret-b\n", [](std::string_view) { return "*****"; });
  ASSERT_TRUE(change);
  EXPECT_EQ(change->diff, "");
  EXPECT_EQ(PlanLine(*change), "change file " + path + ": only a secret differs");
  // An empty file to be made has no diff, and no secret either.
  change = CompareFile((dir / "new.env").string(), "", MaskSecret);
  ASSERT_TRUE(change);
  EXPECT_EQ(PlanLine(*change), "create file " + (dir / "new.env").string());

  std::filesystem::create_directories(dir / "a-directory");
  change = CompareFile((dir / "a-directory").string(), "x", MaskSecret);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->action, "change");
  EXPECT_NE(change->detail.find("cannot read it"), std::string::npos);
  EXPECT_FALSE(change->before);
}

TEST_F(ChangePlanTest, RenderedPathsMapBackToTheHost) {
  const std::string install = cfg.application.installationPath;
  const std::string nginx = cfg.application.publicNginxPath;
  const std::string render = (dir / "render").string();
  // The public front outside the installation directory lands below the render directory at
  // its full path, as the render writes it.
  const std::string nginxBelow = nginx.substr(1);
  struct Case {
    std::string nginxPath;
    std::string relative;
    std::string host;
  };
  const Case cases[] = {
      {nginx, "docker-compose.yaml", install + "/docker-compose.yaml"},
      {nginx, "seleniumProxy/browsers.json", install + "/seleniumProxy/browsers.json"},
      {nginx, nginxBelow + "/conf.d/site.conf", nginx + "/conf.d/site.conf"},
      // A sibling whose name merely begins like the front's directory is not below it.
      {nginx, nginxBelow + "-old/x", install + "/" + nginxBelow + "-old/x"},
      // A front directory inside the installation directory is rendered there.
      {install + "/nginx", "nginx/conf.d/site.conf", install + "/nginx/conf.d/site.conf"},
      {"", "kerberos/krb5.conf", install + "/kerberos/krb5.conf"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.relative);
    cfg.application.publicNginxPath = c.nginxPath;
    EXPECT_EQ(HostPathOf(cfg, render, c.relative), c.host);
  }
}

TEST_F(ChangePlanTest, RenderedTreeComparedWithTheHost) {
  const std::string install = cfg.application.installationPath;
  WriteFile(Render("docker-compose.yaml"), "services: {}\n");
  WriteFile(install + "/docker-compose.yaml", "services: {}\n");
  WriteFile(Render(".env"), "TOKEN=secret-new\n");
  WriteFile(install + "/.env", "TOKEN=secret-old\n");
  WriteFile(Render("seleniumProxy/browsers.json"), "[]\n");
  const std::string nginx = cfg.application.publicNginxPath;
  WriteFile(Render(nginx.substr(1) + "/site.conf"), "server {}\n");
  WriteFile(nginx + "/site.conf", "server {}\n");
  // Files the render does not write are not its business.
  WriteFile(install + "/kiv.json", "{}\n");

  ChangePlan plan;
  ASSERT_TRUE(CompareRenderedFiles(cfg, (dir / "render").string(), MaskSecret, plan));
  std::vector<std::string> lines;
  for (const auto &change : plan) {
    lines.push_back(PlanLine(change));
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"change file " + install + "/.env",
                                      "create file " + install + "/seleniumProxy/browsers.json"}));
  EXPECT_EQ(plan[0].after, "TOKEN=*****-new\n");

  plan.clear();
  EXPECT_FALSE(CompareRenderedFiles(cfg, (dir / "no-render").string(), MaskSecret, plan));
  EXPECT_NE(kiv::testing::CapturedText().find("cannot read the rendered station files in " +
                                              (dir / "no-render").string()),
            std::string::npos);
}

engine::ContainerReport Container(const std::string &state, const std::string &health = "") {
  return {"c", "redis", "img", state, health, 0};
}

TEST_F(ChangePlanTest, StationChangesWhenContainersDoNotRunAsAsked) {
  struct Case {
    const char *name;
    std::vector<engine::ContainerReport> containers;
    int64_t expected;
    std::string line; // empty: no change
  };
  const Case cases[] = {
      {"all running", {Container("running"), Container("running", "healthy")}, 2, ""},
      {"more than the file asks", {Container("running"), Container("running")}, 1, ""},
      {"health check still starting", {Container("running", "starting")}, 1, ""},
      {"one exited",
       {Container("running"), Container("exited")},
       2,
       "restart station containers: 1 of 2 containers not running as the compose file asks"},
      {"one unhealthy",
       {Container("running", "unhealthy")},
       1,
       "restart station containers: 1 of 1 containers not running as the compose file asks"},
      {"one removed",
       {Container("running"), Container("running")},
       3,
       "restart station containers: 1 of 3 containers not running as the compose file asks"},
      {"none", {}, 3, "start station containers: no station container exists"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    engine::StationReport report;
    report.ok = true;
    report.containers = c.containers;
    auto change = CompareStation(report, c.expected);
    EXPECT_EQ(change ? PlanLine(*change) : "", c.line);
  }
}

TEST_F(ChangePlanTest, SavedInstallationOfAnotherVersionOrFailedIsSavedAgain) {
  const std::string saved = cfg.application.installationPath + "/kiv.json";
  struct Case {
    bool installed;
    std::string savedVersion;
    std::string line;
  };
  const Case cases[] = {
      {false, "", "save installation " + saved + ": not installed"},
      {false, "1.0.0", "save installation " + saved + ": not installed"},
      {true, "0.9.0",
       "save installation " + saved + ": saved by installer version 0.9.0, this is 1.0.0"},
      {true, "1.0.0", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    cfg.general.Installed = c.installed;
    cfg.savedVersion = c.savedVersion;
    auto change = CompareInstallation(cfg, "1.0.0");
    EXPECT_EQ(change ? PlanLine(*change) : "", c.line);
  }
}

TEST_F(ChangePlanTest, JsonDocumentCarriesEveryChangeAndFileTextsOnlyForFiles) {
  EXPECT_EQ(nlohmann::json::parse(PlanJson({})),
            nlohmann::json::parse(R"({"changed": false, "changes": []})"));

  ChangePlan plan = {{"file", "change", "/opt/kiv/.env", "", "A=<1>\n", "A=&2\n"},
                     {"image", "pull", "r/kiv/a:1", "not present", {}, {}}};
  const std::string text = PlanJson(plan);
  EXPECT_EQ(text.find('<'), std::string::npos) << "markup escaped as everywhere else";
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["changed"], true);
  ASSERT_EQ(doc["changes"].size(), 2u);
  EXPECT_EQ(doc["changes"][0]["line"], "change file /opt/kiv/.env");
  EXPECT_EQ(doc["changes"][0]["before"], "A=<1>\n");
  EXPECT_EQ(doc["changes"][0]["after"], "A=&2\n");
  EXPECT_EQ(doc["changes"][1]["line"], "pull image r/kiv/a:1: not present");
  EXPECT_FALSE(doc["changes"][1].contains("before"));
}

TEST_F(ChangePlanTest, EngineRowNamesEachSettingAndTheRestart) {
  struct Case {
    const char *name;
    std::vector<engine::SettingChange> changes;
    std::string detail;
  };
  const Case cases[] = {
      {"a proxy set, its password masked",
       {{"HTTP_PROXY", "", "http://u:pa55@proxy:3128"}},
       "HTTP_PROXY: (none) -> http://u:*****@proxy:3128; the engine restarts"},
      {"an old proxy's password masked too, and a setting removed",
       {{"HTTPS_PROXY", "http://u:old@p:1", ""}, {"log-driver", "json-file", "syslog"}},
       "HTTPS_PROXY: http://u:*****@p:1 -> (none); log-driver: json-file -> syslog; the engine "
       "restarts"},
      {"only written anew", {}, "written anew; the engine restarts"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EngineChangeDetail(c.changes), c.detail);
  }
}

TEST_F(ChangePlanTest, JsonKeepsTheWholeTextsOnlyUpToTheLimitAndTheDiffAlways) {
  const std::string path = (dir / "big.yaml").string();
  const std::string line(99, 'x');
  std::string atLimit;
  while (atLimit.size() < kPlanTextLimit) {
    atLimit += line + "\n";
  }
  atLimit.resize(kPlanTextLimit - 1);
  atLimit += "\n";
  struct Case {
    const char *name;
    std::string before;
    std::string after;
    bool texts;
  };
  const Case cases[] = {
      {"both at the limit", atLimit, "secret\n" + atLimit.substr(7), true},
      {"before above it", "y" + atLimit, atLimit, false},
      {"after above it", atLimit, atLimit + "secret\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.before);
    auto change = CompareFile(path, c.after, [](std::string_view t) { return std::string(t); });
    ASSERT_TRUE(change);
    auto doc = nlohmann::json::parse(PlanJson({*change}, MaskSecret))["changes"][0];
    EXPECT_EQ(doc.contains("before"), c.texts);
    EXPECT_EQ(doc.contains("after"), c.texts);
    const std::string diff = doc["diff"];
    EXPECT_TRUE(diff.starts_with("--- " + path + "\n+++ " + path + "\n@@ ")) << diff;
    // Only the lines about the change, the secret masked by the document's own masking.
    EXPECT_LT(diff.size(), 1000u);
    EXPECT_EQ(diff.find("secret"), std::string::npos) << diff;
  }
}

TEST_F(ChangePlanTest, PrintedPlanShowsEachFileDiffBelowItsLine) {
  const std::string path = (dir / "compose.yaml").string();
  WriteFile(path, "a: 1\nworkers: 2\nb: 3\n");
  auto file = CompareFile(path, "a: 1\nworkers: 3\nb: 3\n", MaskSecret);
  ASSERT_TRUE(file);
  std::ostringstream out;
  PrintPlan(out, {*file, {"image", "pull", "r/kiv/a:1", "not present", {}, {}}});
  EXPECT_EQ(out.str(), "change file " + path + "\n    --- " + path + "\n    +++ " + path +
                           "\n    @@ -1,3 +1,3 @@\n     a: 1\n    -workers: 2\n    +workers: 3\n"
                           "     b: 3\npull image r/kiv/a:1: not present\n");
}

} // namespace
} // namespace kiv::cmd
