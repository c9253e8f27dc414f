/*
 * Looks up facts about the host and keeps them in the configuration record, where an empty string
 * or a count of zero or less means not yet known. The OS version alone is not kept.
 */
#include "app/config/host_facts.h"

#include "app/host/host_facts.h"

namespace kiv::config {

std::string GetArchitecture(Configuration &cfg) {
  if (cfg.osArchitecture.empty()) {
    cfg.osArchitecture = host::KernelName();
  }
  return cfg.osArchitecture;
}

std::string GetOsVersion(Configuration &, const std::string &osReleasePath) {
  return host::OsVersion(osReleasePath);
}

int64_t GetNumCpu(Configuration &cfg) {
  if (cfg.osNumCpu <= 0) {
    cfg.osNumCpu = host::CpusAtStart();
  }
  return cfg.osNumCpu;
}

std::string GetOsHostName(Configuration &cfg) {
  if (cfg.osHostName.empty()) {
    cfg.osHostName = host::HostName();
  }
  return cfg.osHostName;
}

bool IsRoot(Configuration &cfg) {
  if (cfg.runningAsUserName.empty()) {
    cfg.runningAsUserName = host::UserName();
    // Without a name the answer is no, and the field stays empty so the next call asks again.
    if (cfg.runningAsUserName.empty()) {
      return false;
    }
  }
  return cfg.runningAsUserName == "root";
}

} // namespace kiv::config
