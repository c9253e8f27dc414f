/*
 * Creates the two process-wide API clients on first use from the global configuration and keeps
 * them until the program ends. Without a configuration the result is null and nothing is stored,
 * so a later call tries again.
 */
#include "app/api/station_api.h"
#include "app/api/synthetics_api.h"
#include "app/config/config.h"
#include "app/config/host_facts.h"
#include "app/config/timeout.h"

namespace kiv::api {

namespace {
// Holds a reference, so the configuration must outlive the client; the version is looked up only
// when asked for.
OsVersionFunc HostOsVersion(config::Configuration &cfg) {
  return [&cfg] { return config::GetOsVersion(cfg); };
}
} // namespace

Api *Get() {
  static std::unique_ptr<Api> instance;
  if (!instance) {
    config::Configuration *cfg = config::Get();
    if (cfg == nullptr) {
      return nullptr;
    }
    instance = PrepareApi(*cfg, config::GetTimeout(cfg->kiv), MakeCurlClient, HostOsVersion(*cfg));
  }
  return instance.get();
}

SyntheticsApi *GetSyntheticsApi() {
  static std::unique_ptr<SyntheticsApi> instance;
  if (!instance) {
    config::Configuration *cfg = config::Get();
    if (cfg == nullptr) {
      return nullptr;
    }
    instance = CreateSyntheticsApi(*cfg, config::GetTimeout(cfg->synthetics), MakeCurlClient, {},
                                   HostOsVersion(*cfg));
  }
  return instance.get();
}

} // namespace kiv::api
