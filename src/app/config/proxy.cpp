#include "app/config/proxy.h"

#include "app/log/logger.h"
#include "app/text/redact.h"
#include "app/text/url.h"

namespace kiv::config {

bool Parse(Proxy &proxy) {
  if (proxy.url.empty()) {
    return true;
  }
  text::Url url;
  std::string why;
  // The URL goes into quoted Environment= lines of the engine's unit drop-in and into env
  // files: a quote, a backslash or a line break there would end the value or add a line.
  for (char c : proxy.url) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u == 0x7f) {
      log::Get().Error("cannot parse proxy url %s: %s", text::RedactUrl(proxy.url),
                       "a quote, a backslash or a control character must be percent-encoded");
      return false;
    }
  }
  if (!text::ParseUrl(proxy.url, &url, &why)) {
    log::Get().Error("cannot parse proxy url %s: %s", text::RedactUrl(proxy.url), why);
    return false;
  }
  if (!proxy.username.empty()) {
    url.hasUserinfo = true;
    url.userinfo =
        text::EscapeUserinfo(proxy.username) + ":" + text::EscapeUserinfo(proxy.password);
    proxy.url = url.String();
  }
  proxy.hostport = url.hostport;
  proxy.host = url.host;
  proxy.port = url.port;
  return true;
}

} // namespace kiv::config
