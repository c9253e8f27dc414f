#include "app/bundle/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::bundle {
namespace {

// Free text in every shape the bundle carries: env and compose files, unit drop-ins, TOML, JSON,
// log lines and HTTP headers. Nothing is known about the secrets here: the shape alone must do.
TEST(MaskTest, MasksCredentialValuesByShape) {
  struct Case {
    const char *what;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"env line", "KIV_REGISTRY_PASSWORD=hunter2 x\n", "KIV_REGISTRY_PASSWORD=*****\n"},
      {"env line, other key", "KIV_REGISTRY=127.0.0.2\n", "KIV_REGISTRY=127.0.0.2\n"},
      {"env, empty value", "API_TOKEN=\n", "API_TOKEN=\n"},
      {"compose list item", "      - POPSTATS_TOKEN=abc123\n", "      - POPSTATS_TOKEN=*****\n"},
      {"compose map", "      SECRET_KEY: abc 123\n", "      SECRET_KEY: *****\n"},
      {"yaml quoted", "  api_key: 'abc'\n", "  api_key: '*****'\n"},
      {"yaml block start", "  tokens:\n    - a\n", "  tokens:\n    - a\n"},
      {"unit drop-in", "Environment=\"KIV_TOKEN=abc\" Other=1\n",
       "Environment=\"KIV_TOKEN=*****\" Other=1\n"},
      {"toml", "  auth_token = \"abc\"\n", "  auth_token = \"*****\"\n"},
      // A secret's own quotes are not escaped in line formats: none of it may stay behind.
      {"env, quote inside", "KIV_PROXY_PASSWORD=p\" w0rd\n", "KIV_PROXY_PASSWORD=*****\n"},
      {"env quoted, quote inside", "API_KEY=\"a\"b c\"\n", "API_KEY=\"*****\"\n"},
      {"unit, quote inside", "Environment=\"KIV_TOKEN=a\"b\"\n",
       "Environment=\"KIV_TOKEN=*****\"\n"},
      {"yaml, quote inside", "  password: a'b c\n", "  password: *****\n"},
      {"yaml boolean", "  use_token: true\n", "  use_token: true\n"},
      {"json member", "  \"registryPassword\": \"abc\",\n", "  \"registryPassword\": \"*****\",\n"},
      {"json escaped quote", "{\"password\":\"a\\\"b\",\"user\":\"u\"}",
       "{\"password\":\"*****\",\"user\":\"u\"}"},
      {"json number", "{\"pin_secret\": 1234, \"n\": 5}", "{\"pin_secret\": *****, \"n\": 5}"},
      {"json null stays", "\"Authorization\": null,", "\"Authorization\": null,"},
      {"json plain member", "\"Name\": \"kiv-redis\"", "\"Name\": \"kiv-redis\""},
      {"url password", "HTTP_PROXY=http://user:p%40ss@proxy:3128/x",
       "HTTP_PROXY=http://user:*****@proxy:3128/x"},
      {"two urls", "a https://u:one@h1 b http://v:two@h2/",
       "a https://u:*****@h1 b http://v:*****@h2/"},
      {"url without password", "https://user@host/path", "https://user@host/path"},
      // The rule the logs use: a password may hold a raw "/", "?" or "#", so an "@" after the
      // authority still ends one (showing too little beats showing a password).
      {"url password with raw slash", "HTTP_PROXY=http://bob:se/cret@host",
       "HTTP_PROXY=http://bob:*****@host"},
      {"url password with raw ? and #", "proxy at http://bob:a?b#c@host:3128 used",
       "proxy at http://bob:*****@host:3128 used"},
      {"url in json", "{\"url\":\"http://bob:se/cret@h\",\"n\":1}",
       "{\"url\":\"http://bob:*****@h\",\"n\":1}"},
      {"url without login, @ in the path", "see https://host:8443/a@b", "see https://host:*****@b"},
      {"url without password, @ in the path", "see https://host/a@b", "see https://host/a@b"},
      {"short key word pass", "REDIS_PASS=hunter2\n", "REDIS_PASS=*****\n"},
      {"short key word pwd", "  dbPwd: hunter2\n", "  dbPwd: *****\n"},
      {"pass inside a word is no key", "proxy_bypass=localhost\n", "proxy_bypass=localhost\n"},
      {"bearer", "Authorization: Bearer eyJabc.def", "Authorization: *****"},
      {"bearer in text", "sent header Bearer eyJabc.def, then", "sent header Bearer *****, then"},
      {"basic", "proxy login Basic dXNlcjpwYXNz", "proxy login Basic *****"},
      {"header", "X-Registry-Auth: eyJwYXNz", "X-Registry-Auth: *****"},
      {"log line with token flag",
       "2026-01-01T00:00:00.000Z\tDEBUG\tcommand line: install --token=abc",
       "2026-01-01T00:00:00.000Z\tDEBUG\tcommand line: install --token=*****"},
      {"log time is no key", "2026-01-01T10:11:12Z key moved", "2026-01-01T10:11:12Z key moved"},
      {"no line end kept", "TOKEN=a", "TOKEN=*****"},
      {"comparison", "if a == token", "if a == token"},
      {"private key block",
       "x\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\nIGx\n-----END EC PRIVATE KEY-----\ny\n",
       "x\n-----BEGIN EC PRIVATE KEY-----\n*****\n-----END EC PRIVATE KEY-----\ny\n"},
      {"private key on one line",
       "k -----BEGIN PRIVATE KEY-----MIIEab+c/d-----END PRIVATE KEY----- y",
       "k -----BEGIN PRIVATE KEY-----*****-----END PRIVATE KEY----- y"},
      {"private key JSON-escaped",
       "{\"pem\":\"-----BEGIN PRIVATE KEY-----\\nMIIE\\nab=\\n-----END PRIVATE "
       "KEY-----\\n\",\"n\":1}",
       "{\"pem\":\"-----BEGIN PRIVATE KEY-----*****-----END PRIVATE KEY-----\\n\",\"n\":1}"},
      {"password on the BEGIN line",
       "{\"password\":\"hunter2\",\"pem\":\"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n"
       "-----END RSA PRIVATE KEY-----\"}\n",
       "{\"password\":\"*****\",\"pem\":\"-----BEGIN RSA PRIVATE KEY-----\n*****\n"
       "-----END RSA PRIVATE KEY-----\"}\n"},
      {"text after a key goes on",
       "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\nTOKEN=a\n",
       "-----BEGIN PRIVATE KEY-----\n*****\n-----END PRIVATE KEY-----\nTOKEN=*****\n"},
      {"certificate stays", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(MaskText(c.in, {}), c.want) << c.what;
  }
}

config::Configuration WithSecrets() {
  config::Configuration cfg;
  cfg.station.token = "station-0001-abcd-tokensecret";
  cfg.station.oneTimeToken = "ott-secret-77";
  cfg.network.proxy.username = "kiv-proxy";
  cfg.network.proxy.password = "p%@:#$\" w0rd<&>";
  cfg.kiv.registryUsername = "reg";
  cfg.kiv.registryPassword = "registry-secret-1";
  cfg.InstallationValues = {"popstats.token=stats-secret-9", "redis.replicas=2",
                            "popstats.url=https://u:url-secret-3@stats.example"};
  cfg.Values = {"tls.apiKey=given-now-5"};
  return cfg;
}

// Secrets known from the configuration are masked in every form they travel in, wherever the
// text puts them, even where no key names them.
TEST(MaskTest, MasksKnownSecretsInEveryForm) {
  auto secrets = KnownSecretForms(WithSecrets());
  const std::vector<std::string> forms = {
      "station-0001-abcd-tokensecret",
      "ott-secret-77",
      "p%@:#$\" w0rd<&>",
      "p%25%40%3A%23$%22%20w0rd%3C&%3E",               // URL user information
      "p%25%40%3A%23%24%22%20w0rd%3C%26%3E",           // everything encoded
      "p%%25%%40%%3A%%23$%%22%%20w0rd%%3C&%%3E",       // in a systemd unit
      "p%%25%%40%%3A%%23%%24%%22%%20w0rd%%3C%%26%%3E", // in a systemd unit
      "p%@:#$\\\" w0rd<&>",                            // JSON
      "p%@:#$$\" w0rd<&>",                             // compose
      "p%@:#$\\\" w0rd\\u003c\\u0026\\u003e",          // the installer's JSON
      "a2l2LXByb3h5OnAlQDojJCIgdzByZDwmPg==",          // Base64 proxy login
      "registry-secret-1",
      "cmVnOnJlZ2lzdHJ5LXNlY3JldC0x", // Base64 registry login
      "stats-secret-9",
      "given-now-5",
      "url-secret-3", // the password of a --set URL
  };
  for (const auto &form : forms) {
    std::string masked = MaskText("seen " + form + " here\n", secrets);
    EXPECT_EQ(masked, "seen ***** here\n") << form;
  }
  EXPECT_EQ(MaskText("redis 2 replicas\n", secrets), "redis 2 replicas\n");
}

TEST(MaskTest, SavedInstallationKeepsWhatSupportNeeds) {
  auto cfg = WithSecrets();
  nlohmann::ordered_json saved = {
      {"general", nlohmann::ordered_json::object()},
      {"type", {{"engine", "docker"}, {"synthetics", true}}},
      {"station", {{"id", "station-0001-abcd"}, {"token", cfg.station.token}, {"tunnelId", "t1"}}},
      {"network",
       {{"proxy",
         {{"url", "http://kiv-proxy:p%25%40@127.0.0.1:9689"},
          {"username", "kiv-proxy"},
          {"password", cfg.network.proxy.password}}},
        {"kerberos", false}}},
      {"values", {"popstats.token=stats-secret-9", "redis.replicas=2"}},
  };
  auto masked = nlohmann::json::parse(MaskSavedInstallation(saved.dump(2), KnownSecretForms(cfg)));
  EXPECT_EQ(masked["station"]["token"], "station-0001-abcd-*****");
  EXPECT_EQ(masked["station"]["id"], "station-0001-abcd");
  EXPECT_EQ(masked["network"]["proxy"]["url"], "http://kiv-proxy:*****@127.0.0.1:9689");
  EXPECT_EQ(masked["network"]["proxy"]["username"], "kiv-proxy");
  EXPECT_EQ(masked["network"]["proxy"]["password"], "*****");
  EXPECT_EQ(masked["values"], nlohmann::json({"popstats.token=*****", "redis.replicas=2"}));
  EXPECT_EQ(masked["type"]["engine"], "docker");

  // A damaged file is still masked, as free text.
  std::string broken = "{\"station\": {\"token\": \"" + cfg.station.token + "\", ";
  EXPECT_EQ(MaskSavedInstallation(broken, KnownSecretForms(cfg)),
            "{\"station\": {\"token\": \"*****\", ");
}

} // namespace
} // namespace kiv::bundle
