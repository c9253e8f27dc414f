// The Docker daemon's daemon.json: read, asked for IPv6 pools, changed for syslog and SELinux the
// way an install changes it, written and read again, and the change stays in what was written.

#include <nlohmann/json.hpp>

#include "app/engine/daemon/docker_conf.h"
#include "app/engine/daemon/file_util.h"
#include "app/text/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kiv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using kiv::fuzz::Require;
  const std::string json = kiv::fuzz::ScratchDir() + "/daemon.json";
  // No drop-in: only the JSON file is read.
  const std::string dropIn = kiv::fuzz::ScratchDir() + "/no-such-dir/http-proxy.conf";
  kiv::fuzz::WriteFile(json, kiv::fuzz::Input(data, size));

  kiv::engine::DockerConf conf(json, dropIn);
  conf.HasIpv6AddressPool();
  if (!conf.Load()) {
    return 0;
  }
  // Only a JSON object nested no deeper than the readers take is loaded and changed.
  bool wasObject = kiv::text::JsonDepthWithin(kiv::fuzz::Input(data, size)) &&
                   nlohmann::json::parse(kiv::fuzz::Input(data, size), nullptr, false).is_object();
  conf.UseSyslog();
  conf.UpdateSelinuxLabeling();
  Require(conf.Dump(), "the changed daemon.json is written");
  if (!wasObject) {
    return 0;
  }
  std::string text;
  std::string reason;
  Require(kiv::engine::ReadWholeFile(json, &text, &reason), "the written daemon.json reads");
  auto written = nlohmann::json::parse(text, nullptr, false);
  Require(written.is_object(), "the written daemon.json is a JSON object");
  Require(written["log-driver"] == "syslog" && written["log-opts"]["tag"] == "{{.Name}}" &&
              written["selinux-enabled"] == false,
          "the written daemon.json has the changes");
  kiv::engine::DockerConf again(json, dropIn);
  Require(again.Load(), "the written daemon.json loads again");
  return 0;
}
