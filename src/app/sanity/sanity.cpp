/*
 * Decides whether the host and the configuration are fit for a station by running a fixed chain of
 * checks that stops at the first failure. What the checks need to know of the outside world comes
 * through the functions in SanityHost; DefaultSanityHost fills in the real ones, and a caller may
 * pass others. Check keeps its verdict, so the chain runs at most once per object. The checks
 * share the configuration, and osCheck also writes the CPU count back to it.
 */
#include "app/sanity/sanity.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/config/host_facts.h"
#include "app/config/persistence.h"
#include "app/config/timeout.h"
#include "app/log/logger.h"
#include "app/sanity/mounts.h"
#include "app/text/versions.h"

namespace kiv::sanity {

// The functions hold the configuration by reference, so it must outlive the returned host. The
// APIs and the identity are looked up when a check asks for them, while the build info is copied
// right away.
SanityHost DefaultSanityHost(config::Configuration &cfg) {
  SanityHost h;
  h.architecture = [&cfg] { return config::GetArchitecture(cfg); };
  h.numCpu = [&cfg] { return config::GetNumCpu(cfg); };
  h.openFilesHardLimit = [](uint64_t &limit, std::string &why) {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
      why = std::strerror(errno);
      return false;
    }
    // This is the hard limit, the ceiling up to which a process may raise its own soft limit.
    limit = rl.rlim_max;
    return true;
  };
  h.isRoot = [&cfg] { return config::IsRoot(cfg); };
  h.mountInfo = [](std::string &table, std::string &why) {
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    // Streaming a buffer that yields no characters sets the fail bit, so an empty table is
    // reported as unreadable too.
    if (!in || !(text << in.rdbuf())) {
      why = std::strerror(errno);
      return false;
    }
    table = text.str();
    return true;
  };
  h.checkStationId = [&cfg] { return config::CheckStationId(cfg); };
  h.stationApi = [] { return api::Get(); };
  h.syntheticsApi = [] { return api::GetSyntheticsApi(); };
  h.identity = [] { return identity::Get(); };
  h.info = build::GetInfo();
  return h;
}

Sanity::Sanity(config::Configuration &cfg, std::function<bool()> engineCheck, SanityHost host)
    : cfg_(cfg), engineCheck_(std::move(engineCheck)), host_(std::move(host)) {}

bool Sanity::Check() {
  auto &logger = log::Get();
  // This refusal is not remembered, so a later call can still run the checks.
  if (!loaded) {
    logger.Error("cannot load sanity engine");
    return false;
  }
  // A failure is kept like a success: a fault mended in the meantime shows only with a new object.
  if (checked) {
    return result;
  }
  logger.UiStarting("running sanity checks");
  // The order matters, since each check runs only if those before it passed. An empty engineCheck_
  // fails the chain here, where calling it would throw.
  bool ok = osCheck() && rootCheck() && mountCheck() && configCheck() && engineCheck_ &&
            engineCheck_() && apiCheck() && syntheticsApiCheck() && identityCheck();
  result = ok;
  checked = true;
  // Reached on failure as well, so the step line opened above is closed either way.
  return logger.UiFinished(ok);
}

bool Sanity::osCheck() {
  auto &logger = log::Get();
  std::string arch = host_.architecture();
  if (arch != "linux") {
    logger.Error("unsupported OS architecture: %s", arch);
    return false;
  }
  // A positive count already in the configuration wins over the host's. With 0 configured and 8
  // reported, 8 is stored and used from then on.
  int64_t cpus = cfg_.osNumCpu > 0 ? cfg_.osNumCpu : host_.numCpu();
  cfg_.osNumCpu = cpus;
  if (cpus <= 0) {
    logger.Error("cannot read number of CPUs");
    return false;
  }
  logger.Debug("number of cpus: %d", cpus);
  uint64_t limit = 0;
  std::string why;
  if (!host_.openFilesHardLimit(limit, why)) {
    logger.Error("cannot read the max-open-files limits: %s", why);
    return false;
  }
  // The bound itself counts as low: 1024 warns, 1025 does not. A low limit does not fail the
  // check.
  if (limit > 1024) {
    logger.Debug("the max open files limit is %d", limit);
  } else {
    logger.Warn("the max open files limit is very low: %d. You may experience problems on stations "
                "with many agents "
                "or high concurrency limits",
                limit);
  }
  return true;
}

bool Sanity::rootCheck() {
  if (!host_.isRoot()) {
    log::Get().Error("you are not root");
    return false;
  }
  return true;
}

bool Sanity::mountCheck() {
  auto &logger = log::Get();
  // MountHolding compares whole path names from the root, so a relative installation path must be
  // made absolute first.
  std::string path = std::filesystem::absolute(cfg_.application.installationPath).string();
  std::string table;
  std::string why;
  // Without a table the check cannot tell; the engine still names the fault when it meets it.
  if (!host_.mountInfo(table, why)) {
    logger.Warn("cannot read the mount table: %s", why);
    return true;
  }
  // The nearest mount decides, not the root: for "/opt/kiv" with mounts at "/" and "/opt", the
  // tags of "/opt" count even if "/" is shared.
  std::optional<Mount> mount = MountHolding(table, path);
  if (!mount) {
    logger.Warn("no mount holding %s in the mount table", path);
    return true;
  }
  // A slave mount passes as well as a shared one. This is the one outcome that fails the check.
  if (!mount->propagates) {
    logger.Error("the mount %s holding %s is not shared, so the engine would refuse the station's "
                 "bind mounts; make it shared with: mount --make-rshared %s",
                 mount->mountPoint, path, mount->mountPoint);
    return false;
  }
  logger.Debug("the mount %s holding %s passes mounts on", mount->mountPoint, path);
  return true;
}

bool Sanity::configCheck() {
  auto &logger = log::Get();
  // The conversion drops fractions, so a timeout below one second becomes 0 and is refused.
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(config::GetTimeout(cfg_.kiv)).count();
  if (seconds <= 0) {
    return false;
  }
  logger.Debug("API request timeout is %d seconds", seconds);
  // The comparison is exact, so "Production" is refused as well.
  if (cfg_.type.environment != "production" && cfg_.type.environment != "development") {
    logger.Error("the environment is invalid - either %s or %s is expected", "development",
                 "production");
    return false;
  }
  // This test and the next make build and station type agree: a public build takes only public
  // stations, another build only TOVO ones.
  if (!host_.info.PublicBuild && cfg_.type.isPublic) {
    logger.Error("this installer is intended for TOVO installations only");
    return false;
  }
  if (host_.info.PublicBuild && !cfg_.type.isPublic) {
    logger.Error("this installer is intended for public station installations only, not TOVO");
    return false;
  }
  if (!cfg_.type.kiv && !cfg_.type.synthetics) {
    logger.Error("both --synthetics and --kiv cannot be disabled");
    return false;
  }
  return host_.checkStationId();
}

bool Sanity::apiCheck() {
  auto &logger = log::Get();
  // The station API must be there even when kiv is off; only the version comparison below is
  // skipped then.
  api::Api *stationApi = host_.stationApi();
  if (stationApi == nullptr) {
    return false;
  }
  if (!cfg_.type.kiv) {
    return true;
  }
  std::string latest = stationApi->GetLatestInstallerVersion();
  if (latest.empty()) {
    logger.Error("cannot verify the installer version");
    return false;
  }
  std::string own = host_.info.Version;
  // Build metadata is cut first, then the pre-release part: "1.4.2-rc1+build5" becomes
  // "1.4.2-rc1", then "1.4.2". Without either mark find returns npos and substr keeps the whole
  // text.
  own = own.substr(0, own.find('+'));
  own = own.substr(0, own.find('-'));
  // An outdated installer fails the whole check, although it is logged as a warning and not as an
  // error.
  if (!text::CompareVersions(latest, own, "installer")) {
    logger.Warn("a newer installer version is available: %s", latest);
    return false;
  }
  logger.Debug("API verified, latest installer version is %s", latest);
  return true;
}

bool Sanity::syntheticsApiCheck() {
  api::SyntheticsApi *syntheticsApi = host_.syntheticsApi();
  // The pointer is tested first, so an API that could not be had fails the check and is not
  // called.
  return syntheticsApi != nullptr && syntheticsApi->Sanity();
}

// Last in the chain, so the identity is looked at only once every other check has passed.
bool Sanity::identityCheck() {
  identity::Identity *id = host_.identity();
  return id != nullptr && id->Check();
}

} // namespace kiv::sanity
