#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>

#include "app/host/process_runner.h"
#include "csr/csr.h"
#include "support/temp_dir.h"

namespace kiv::csr {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr NewKey() {
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
}

// Returns the request as "openssl req -verify -text" shows it, or the failure.
std::string VerifiedText(const std::string &pem) {
  kiv::testing::TempDir dir;
  kiv::testing::WriteFile(dir / "req.pem", pem);
  auto r = host::SystemProcessRunner().Run(
      {{"openssl", "req", "-verify", "-noout", "-text", "-in", (dir / "req.pem").string()},
       "",
       {}});
  return r.Ok() ? r.output : "FAILED: " + r.errorOutput;
}

TEST(CsrTest, RequestsVerifyAndCarryTheirNames) {
  struct Case {
    Options options;
    std::vector<std::string> want;
    std::vector<std::string> unwanted;
  };
  const Case cases[] = {
      {{"", {}, SignatureAlgorithm::Default},
       {"Subject: CN = synthetics-workload", "ecdsa-with-SHA256", "prime256v1"},
       {"Alternative Name"}},
      {{"other",
        {"spiffe://kiv.test/station/1", "https://x.test/a,DNS:evil"},
        SignatureAlgorithm::ECDSAWithSHA384},
       {"Subject: CN = other", "ecdsa-with-SHA384", "URI:spiffe://kiv.test/station/1",
        "URI:https://x.test/a,DNS:evil"},
       {", DNS:evil"}},
  };
  for (const auto &c : cases) {
    auto key = NewKey();
    Result r = Generate(key.get(), c.options);
    ASSERT_FALSE(r.error) << r.error.text;
    EXPECT_EQ(r.pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    std::string text = VerifiedText(r.pem);
    for (const auto &w : c.want) {
      EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
    }
    for (const auto &u : c.unwanted) {
      EXPECT_EQ(text.find(u), std::string::npos) << u << "\n" << text;
    }
  }
}

TEST(CsrTest, Errors) {
  Result noKey = Generate(nullptr, {});
  EXPECT_EQ(noKey.error.kind, Error::Kind::NoKey);
  EXPECT_EQ(noKey.error.text, "private key cannot be nil");

  auto key = NewKey();
  Result badUri = Generate(key.get(), {"", {"http://[::1"}, SignatureAlgorithm::Default});
  EXPECT_EQ(badUri.error.kind, Error::Kind::InvalidUri);
  EXPECT_EQ(badUri.error.text.rfind("failed to parse URI http://[::1: ", 0), 0u)
      << badUri.error.text;
  EXPECT_FALSE(badUri.error.cause.empty());
  EXPECT_TRUE(badUri.pem.empty());
}

} // namespace
} // namespace kiv::csr
