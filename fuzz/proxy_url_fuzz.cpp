// The proxy URL parser: a parsed URL written back parses to the same parts, and a proxy with a
// login keeps its host and port once the login is put into the URL.
// Input: the URL, then optionally a user name and a password, one a line.

#include <algorithm>

#include "app/config/proxy.h"
#include "app/text/url.h"
#include "fuzz_support.h"

namespace {

std::string_view NextLine(std::string_view &rest) {
  size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  return line;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kiv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace kiv::config;
  using namespace kiv::text;
  using kiv::fuzz::Require;
  std::string_view rest = kiv::fuzz::Input(data, size);
  std::string_view text = NextLine(rest);

  Url url;
  std::string reason;
  bool parsed = ParseUrl(text, &url, &reason);
  Require(parsed || !reason.empty(), "a refused URL names its reason");
  if (parsed) {
    Url again;
    Require(ParseUrl(url.String(), &again, &reason), "a written URL parses again");
    Require(again.scheme == url.scheme && again.userinfo == url.userinfo &&
                again.host == url.host && again.port == url.port && again.rest == url.rest,
            "a written URL parses to the same parts");
  }

  Proxy proxy;
  proxy.url = std::string(text);
  proxy.username = std::string(NextLine(rest));
  proxy.password = std::string(rest);
  bool ok = Parse(proxy);
  // The proxy also refuses what would break its quoted unit and env lines.
  bool quotable = std::none_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '"' || c == '\\' || u < 0x20 || u == 0x7f;
  });
  Require(ok == ((parsed && quotable) || text.empty()),
          "the proxy takes the URLs the parser takes, unless they would break a quoted line");
  if (ok && parsed) {
    Require(proxy.host == url.host && proxy.port == url.port, "the login keeps host and port");
    Url withLogin;
    Require(ParseUrl(proxy.url, &withLogin, &reason), "the URL with the login parses");
    Require(withLogin.host == url.host && withLogin.port == url.port,
            "the URL with the login has the same host and port");
  }
  return 0;
}
