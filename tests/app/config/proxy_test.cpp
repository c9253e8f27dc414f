#include <gtest/gtest.h>

#include "app/config/proxy.h"
#include "app/text/url.h"
#include "support/capture_logger.h"

namespace kiv::config {
namespace {

TEST(ProxyTest, ParseFillsUserInformationAndHostParts) {
  struct Case {
    std::string url, username, password;
    std::string wantUrl, hostport, host, port;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", "alice", "secret", "http://alice:secret@proxy.example:3128",
       "proxy.example:3128", "proxy.example", "3128"},
      {"http://proxy.example:3128", "alice", "", "http://alice:@proxy.example:3128",
       "proxy.example:3128", "proxy.example", "3128"},
      {"http://proxy.example:3128", "", "ignored", "http://proxy.example:3128",
       "proxy.example:3128", "proxy.example", "3128"},
      // Characters that end or split the user information are encoded so they survive.
      {"http://10.0.0.1:8080", "dom\\user", "p@ss:w/rd%#?",
       "http://dom%5Cuser:p%40ss%3Aw%2Frd%25%23%3F@10.0.0.1:8080", "10.0.0.1:8080", "10.0.0.1",
       "8080"},
      {"http://old:pw@proxy:1", "new", "p w", "http://new:p%20w@proxy:1", "proxy:1", "proxy", "1"},
      {"http://old:pw@proxy:1", "", "", "http://old:pw@proxy:1", "proxy:1", "proxy", "1"},
      {"HTTP://[::1]:3128/", "u", "p", "http://u:p@[::1]:3128/", "[::1]:3128", "::1", "3128"},
      {"socks5://proxy", "", "", "socks5://proxy", "proxy", "proxy", ""},
      {"http://proxy:", "", "", "http://proxy:", "proxy:", "proxy", ""},
  };
  for (const auto &c : cases) {
    Proxy p;
    p.url = c.url;
    p.username = c.username;
    p.password = c.password;
    ASSERT_TRUE(Parse(p)) << c.url << kiv::testing::CapturedText();
    EXPECT_EQ(p.url, c.wantUrl);
    EXPECT_EQ(p.hostport, c.hostport) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
  }
}

TEST(ProxyTest, EncodedPasswordDecodesToTheOriginal) {
  const std::string password = "a@b:c/d%e#f?g h&i=j+k;l,m$n!o*p'q(r)s~t";
  std::string encoded = text::EscapeUserinfo(password);
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      decoded += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      EXPECT_EQ(std::string("@:/?#% ").find(encoded[i]), std::string::npos) << encoded;
      decoded += encoded[i];
    }
  }
  EXPECT_EQ(decoded, password);
}

TEST(ProxyTest, EmptyUrlIsLeftAlone) {
  Proxy p;
  p.username = "u";
  EXPECT_TRUE(Parse(p));
  EXPECT_EQ(p.url, "");
  EXPECT_EQ(p.host, "");
}

TEST(ProxyTest, InvalidUrlsFailWithoutShowingThePassword) {
  const char *bad[] = {
      "proxy.example:3128",           // no scheme
      "127.0.0.1:3128",               // no scheme
      "://proxy:1",                   // empty scheme
      "http:proxy:3128",              // no "//"
      "http://proxy:31x8",            // bad port
      "http://",                      // no host
      "http://u:pw@:3128",            // no host
      "http://pro xy:1",              // blank in host
      "http://proxy:1\n",             // control character
      "http://[::1:3128",             // unclosed bracket
      "http://u:p%zz@proxy:1",        // bad escape
      "http://user:hunter2@pr<x>y:1", // bad host character
      // It goes into quoted Environment= lines: nothing there may end the value or the line.
      "http://proxy:1/a\"b",                       // quote in the path
      "http://proxy:1/?q=x\"\nEnvironment=EVIL=1", // line break in the query
      "http://proxy:1/a\\",                        // backslash
  };
  for (const char *url : bad) {
    kiv::log::Get().ClearCaptured();
    Proxy p;
    p.url = url;
    p.username = "user";
    p.password = "hunter2";
    EXPECT_FALSE(Parse(p)) << url;
    EXPECT_EQ(p.url, url);
    auto text = kiv::testing::CapturedText();
    EXPECT_NE(text.find("ERROR\tcannot parse proxy url "), std::string::npos) << url;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
}

} // namespace
} // namespace kiv::config
