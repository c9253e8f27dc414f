#include "app/config/proxy.h"

#include "app/config/redact.h"
#include "app/config/url.h"
#include "app/log/logger.h"

namespace kiv::config {

bool Parse(Proxy &proxy) {
  if (proxy.url.empty()) {
    return true;
  }
  Url url;
  std::string why;
  if (!ParseUrl(proxy.url, &url, &why)) {
    log::Get().Error("cannot parse proxy url %s: %s", RedactUrl(proxy.url), why);
    return false;
  }
  if (!proxy.username.empty()) {
    url.hasUserinfo = true;
    url.userinfo = EscapeUserinfo(proxy.username) + ":" + EscapeUserinfo(proxy.password);
    proxy.url = url.String();
  }
  proxy.hostport = url.hostport;
  proxy.host = url.host;
  proxy.port = url.port;
  return true;
}

} // namespace kiv::config
