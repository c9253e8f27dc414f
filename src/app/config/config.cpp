/*
 * Fills one process-wide Configuration by running a chain of loaders over the same object, where a
 * later step may overwrite what an earlier one set. Get runs Load on first use: embedded defaults,
 * then an engine guess, then environment variables, then the saved configuration and the location
 * id. PostParse is a separate second stage that Get does not run; it adds the staging and
 * headquarters layers, which depend on flags already in the object, and then checks and merges the
 * result. Loaders return false to stop the chain, and values set before that point stay in the
 * object.
 */
#include "app/config/config.h"

#include <cstdlib>

#include "app/build/embedded_files.h"
#include "app/config/host_facts.h"
#include "app/config/loading.h"
#include "app/config/persistence.h"
#include "app/config/proxy.h"
#include "app/config/yaml_layer.h"
#include "app/host/process_runner.h"
#include "app/log/logger.h"
#include "app/text/text_util.h"

namespace kiv::config {
namespace {

// The argument only selects the overload by the member's type; its value is not read. The result
// fills the error message in loadEnvironmentValue.
const char *TypeName(const std::string &) {
  return "string";
}
[[maybe_unused]] const char *TypeName(const bool &) {
  return "bool";
}
[[maybe_unused]] const char *TypeName(const int64_t &) {
  return "int64";
}

// Text is taken as it is, so this overload cannot fail and leaves the reason unset.
bool Convert(const std::string &text, std::string &member, std::string *) {
  member = text;
  return true;
}

[[maybe_unused]] bool Convert(const std::string &text, bool &member, std::string *why) {
  if (!text::ParseBool(text, &member)) {
    *why = "invalid syntax";
    return false;
  }
  return true;
}

[[maybe_unused]] bool Convert(const std::string &text, int64_t &member, std::string *why) {
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used, 10);
    // stoll stops at the first character that is not a digit, so "12x" gives 12 with used at 2 of
    // 3 and is refused here. Empty text makes stoll throw instead, which also ends as "invalid
    // syntax".
    if (used != text.size()) {
      *why = "invalid syntax";
      return false;
    }
    member = v;
    return true;
  } catch (const std::out_of_range &) {
    *why = "value out of range";
  } catch (const std::exception &) {
    *why = "invalid syntax";
  }
  return false;
}

// Derives the variable from the name, so "proxy_url" reads KIV_PROXY_URL. An unset variable counts
// as success and keeps the member's earlier value. A variable that is set but empty still goes
// through Convert, which empties a string member.
template <class T> bool loadEnvironmentValue(const std::string &name, T &member) {
  std::string variable = "KIV_";
  for (char c : name) {
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    variable += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const char *value = std::getenv(variable.c_str());
  if (value == nullptr) {
    return true;
  }
  auto &logger = log::Get();
  // Only the variable's name is logged, here and on error, because passwords and tokens also pass
  // through this function.
  logger.Debug("using value of the environment variable %s", variable);
  std::string why;
  if (!Convert(value, member, &why)) {
    logger.Error("cannot parse %s environment variable to %T: %s", variable, TypeName(member), why);
    return false;
  }
  return true;
}

// Logs what the probe of `program` found and returns whether it answered.
bool Answers(const char *program, const host::ProcessResult &result) {
  auto &logger = log::Get();
  if (result.Ok()) {
    logger.Debug("%s is available: %s", program, std::string(text::Trim(result.output)));
    return true;
  }
  logger.Debug("%s is not available", program);
  return false;
}

} // namespace

// Stops Load at once when no host name can be found; loadDefault later uses the same lookup for
// the location name.
bool loadSystem(Configuration &cfg) {
  return !GetOsHostName(cfg).empty();
}

bool loadDefault(Configuration &cfg) {
  auto &logger = log::Get();
  logger.Debug("loading default values");
  auto text = build::FindEmbedded("config/config.yaml");
  if (!text) {
    logger.Error("cannot read internal default configuration: %s", "file not found");
    return false;
  }
  std::string why;
  if (!ApplyYaml(cfg, *text, &why)) {
    logger.Error("cannot parse default configuration: %s", why);
    return false;
  }
  // A build for test machines may link defaults of its own over the carried ones; an operator's
  // build links none.
  if (&kiv_build_defaults_yaml != nullptr && kiv_build_defaults_yaml != nullptr &&
      !ApplyYaml(cfg, kiv_build_defaults_yaml, &why)) {
    logger.Error("cannot parse the build's default configuration: %s", why);
    return false;
  }
  // These are set after both YAML layers, so neither the embedded defaults nor the build's own can
  // change them.
  cfg.general.Installed = false;
  cfg.general.Upgrading = false;
  cfg.type.environment = "production";
  cfg.station.locationName = GetOsHostName(cfg);
  return true;
}

bool loadGuess(Configuration &cfg) {
  // Both probes start at once, since each engine's CLI takes tens of milliseconds to answer;
  // their findings are logged afterwards, docker first, whichever finished first.
  std::vector<host::ProcessRequest> probes(2);
  probes[0].argv = {"docker", "--version"};
  probes[1].argv = {"podman", "--version"};
  // The results are read by the index of their request: found[0] belongs to docker, found[1] to
  // podman.
  auto found = host::GetProcessRunner().RunAll(probes);
  bool docker = Answers("docker", found[0]);
  bool podman = Answers("podman", found[1]);
  auto &logger = log::Get();
  // Only a single answer changes the engine. With both or neither available, cfg.type.engine keeps
  // what the defaults gave it, and the function still succeeds.
  if (docker && podman) {
    logger.Info("detected both docker and podman, cannot guess the engine");
  } else if (docker) {
    logger.Info("using the only available engine - docker");
    cfg.type.engine = "docker";
  } else if (podman) {
    logger.Info("using the only available engine - podman");
    cfg.type.engine = "podman";
  }
  return true;
}

bool loadEnvironment(Configuration &cfg) {
  // The && chain stops at the first value that cannot be converted; members before it are already
  // changed, those after it are not read.
  return loadEnvironmentValue("registry", cfg.kiv.registry) &&
         loadEnvironmentValue("registry_username", cfg.kiv.registryUsername) &&
         loadEnvironmentValue("registry_password", cfg.kiv.registryPassword) &&
         loadEnvironmentValue("proxy_url", cfg.network.proxy.url) &&
         loadEnvironmentValue("proxy_username", cfg.network.proxy.username) &&
         loadEnvironmentValue("proxy_password", cfg.network.proxy.password) &&
         loadEnvironmentValue("tunnel_servers", cfg.kiv.tunnelServers) &&
         loadEnvironmentValue("api_url", cfg.kiv.apiUrl) &&
         loadEnvironmentValue("async_url", cfg.kiv.asyncUrl) &&
         // Configuration management passes the tokens here: a command line is readable by every
         // user of the host.
         loadEnvironmentValue("token", cfg.station.token) &&
         loadEnvironmentValue("one_time_token", cfg.station.oneTimeToken) &&
         loadEnvironmentValue("wait_settle", cfg.WaitSettle) &&
         loadEnvironmentValue("wait_timeout", cfg.WaitTimeout) &&
         // A slow link may need longer requests than the built-in 30 s, and nothing else sets
         // them; an invalid value is judged, and refused, where the timeout is read.
         loadEnvironmentValue("request_timeout", cfg.kiv.requestTimeout) &&
         loadEnvironmentValue("synthetics_request_timeout", cfg.synthetics.requestTimeout);
}

bool Load(Configuration &cfg) {
  log::Get().Debug("loading configuration");
  return loadSystem(cfg) && loadDefault(cfg) && loadGuess(cfg) && loadEnvironment(cfg) &&
         loadSavedConfig(cfg) && loadLocationId(cfg);
}

// Returns null when loading fails. The loaded flag then stays false, so the next call runs the
// whole chain again on the same object; after a success, callers share one instance and nothing is
// reloaded.
Configuration *Get() {
  static Configuration cfg;
  static bool loaded = false;
  if (!loaded) {
    loaded = Load(cfg);
  }
  return loaded ? &cfg : nullptr;
}

bool LoadStaging(Configuration &cfg) {
  if (!cfg.type.staging) {
    return true;
  }
  auto &logger = log::Get();
  logger.Info("applying staging configuration");
  auto text = build::FindEmbedded("config/config_staging.yaml");
  if (!text) {
    logger.Error("cannot read internal staging configuration: %s", "file not found");
    return false;
  }
  std::string why;
  if (!ApplyYaml(cfg, *text, &why)) {
    logger.Error("cannot parse staging configuration: %s", why);
    return false;
  }
  return true;
}

// The selected name picks the files: "x" reads config/hq_x.yaml, which must exist, and
// config/hq_x.pem, which may be absent. Without the synthetics flag nothing is looked up and the
// call succeeds.
bool LoadHqFrom(Configuration &cfg, const EmbeddedLookup &lookup) {
  if (!cfg.type.synthetics) {
    return true;
  }
  auto &logger = log::Get();
  logger.Info("applying headquarters configuration");
  const std::string &name = cfg.type.hq;
  if (name.empty()) {
    logger.Error("headquarters not selected, use --hq");
    return false;
  }
  logger.Info("loading headquarters configuration %s", name);
  auto text = lookup("config/hq_" + name + ".yaml");
  if (!text) {
    logger.Error("cannot read '%s' headquarters configuration", name);
    return false;
  }
  std::string why;
  if (!ApplyYaml(cfg, *text, &why)) {
    logger.Error("cannot parse '%s' headquarters configuration: %s", name, why);
    return false;
  }
  // Checked on the merged object, so either URL may also come from an earlier layer, but both must
  // be present.
  if (cfg.synthetics.apiUrlToken.empty() || cfg.synthetics.apiUrlCert.empty()) {
    logger.Error("missing synthetics API url configuration");
    return false;
  }
  auto pem = lookup("config/hq_" + name + ".pem");
  if (!pem) {
    // Clearing drops a bundle left by an earlier layer or call, so it is not paired with this
    // headquarters.
    cfg.synthetics.apiCaBundle.clear();
  } else {
    logger.Debug("using custom CA bundle for %s headquarters", name);
    cfg.synthetics.apiCaBundle = std::string(*pem);
  }
  return true;
}

bool LoadHq(Configuration &cfg) {
  return LoadHqFrom(cfg, [](std::string_view n) { return build::FindEmbedded(n); });
}

// Order matters: headquarters values go over staging ones, and the proxy is parsed last, once the
// layers that may change it have been applied.
bool PostParse(Configuration &cfg) {
  return LoadStaging(cfg) && LoadHq(cfg) && CheckStationId(cfg) &&
         mergeValuesAndInstallationValues(cfg) && Parse(cfg.network.proxy);
}

} // namespace kiv::config
