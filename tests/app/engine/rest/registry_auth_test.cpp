/*
 * Checks the registry login header by decoding it back to JSON: keys sorted, no spaces, special
 * characters escaped, and the URL-safe Base64 alphabet.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/engine/rest/registry_auth.h"

namespace kiv::engine {
namespace {

std::string DecodeBase64(const std::string &in) {
  std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (char c : in) {
    if (c == '=') {
      break;
    }
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) {
      ADD_FAILURE() << "character outside the URL-safe alphabet: " << c;
      return "";
    }
    // Six bits come in per character and a byte leaves once eight are there: "ey" is 30 and 50,
    // which makes 1970, and 1970 >> 4 is 123, the opening brace. Bits already used stay in value;
    // the mask drops them.
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

TEST(RegistryAuthTest, EncodesSortedCompactCredentials) {
  struct Case {
    std::string user, password, json;
  };
  const Case cases[] = {
      {"kiv-sandbox", "sandbox-test-password",
       R"({"password":"sandbox-test-password","username":"kiv-sandbox"})"},
      {"", "", R"({"password":"","username":""})"},
      // This one encodes to "+" and "/" in the other alphabet, which the daemon cannot read.
      {"u1", "p?>~", R"({"password":"p?\u003e~","username":"u1"})"},
      {"a\"b", "x&y<", R"({"password":"x\u0026y\u003c","username":"a\"b"})"},
  };
  for (const auto &c : cases) {
    auto header = RegistryAuthHeader(c.user, c.password);
    // DecodeBase64 stops at the first "=" and would accept missing padding, so the length is
    // checked separately.
    EXPECT_EQ(header.size() % 4, 0u);
    EXPECT_EQ(DecodeBase64(header), c.json);
    EXPECT_EQ(header.find_first_of("+/"), std::string::npos) << header;
  }
  EXPECT_EQ(RegistryAuthHeader("", ""), "eyJwYXNzd29yZCI6IiIsInVzZXJuYW1lIjoiIn0=");
}

} // namespace
} // namespace kiv::engine
