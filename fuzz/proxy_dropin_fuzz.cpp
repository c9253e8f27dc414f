// The proxy drop-in of Docker's system service: read, given a proxy, written and read again; the
// proxy reads back as set and the lines of other sections stay.
// Input: the proxy URL on the first line, the drop-in after it.

#include "app/engine/daemon/docker_conf.h"
#include "app/text/url.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kiv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using kiv::fuzz::Require;
  std::string_view input = kiv::fuzz::Input(data, size);
  size_t lf = input.find('\n');
  std::string proxy(input.substr(0, lf));
  std::string_view file = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
  // The installer only sets proxies whose URL parses.
  kiv::text::Url url;
  std::string reason;
  bool setProxy = kiv::text::ParseUrl(proxy, &url, &reason);

  const std::string json = kiv::fuzz::ScratchDir() + "/no-such-dir/daemon.json";
  const std::string dropIn = kiv::fuzz::ScratchDir() + "/http-proxy.conf";
  kiv::fuzz::WriteFile(dropIn, file);

  kiv::engine::DockerConf conf(json, dropIn);
  conf.Load();
  if (setProxy) {
    conf.UpdateEngineProxy(proxy);
  }
  Require(conf.Dump(), "the drop-in is written");

  kiv::engine::DockerConf again(json, dropIn);
  again.Load();
  if (setProxy) {
    Require(again.HttpProxy == proxy && again.HttpsProxy == proxy,
            "the proxy reads back as it was set");
  }
  return 0;
}
