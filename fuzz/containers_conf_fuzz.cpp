// Podman's containers.conf: read, given a proxy and the SELinux switches an install sets, written
// and read again; the written file reads back with the values set.
// Input: the proxy URL on the first line, the file after it.

#include "app/engine/daemon/containers_conf.h"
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

  const std::string path = kiv::fuzz::ScratchDir() + "/containers.conf";
  kiv::fuzz::WriteFile(path, file);

  kiv::engine::ContainersConf conf(path);
  if (!conf.Load()) {
    return 0;
  }
  if (setProxy) {
    conf.UpdateEngineProxy(proxy);
  }
  conf.UpdateSelinuxLabeling();
  Require(conf.Dump(), "containers.conf is written");

  kiv::engine::ContainersConf again(path);
  Require(again.Load(), "the written containers.conf loads again");
  Require(again.SelinuxEnabled == false && again.Label == false,
          "the written containers.conf has SELinux labeling off");
  if (setProxy) {
    Require(again.HttpProxy == proxy && again.HttpsProxy == proxy,
            "the proxy reads back as it was set");
  }
  return 0;
}
