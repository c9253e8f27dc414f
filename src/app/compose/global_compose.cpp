/*
 * Assembles a station's compose, env and browsers files from the global component, a pool of
 * services, the networks and the browser catalogue. A caller fills the pool, applies the
 * command-line values, reconciles the replica counts and then filters the pool; each step works on
 * what the one before left, so the order matters. The Get methods render text from the components
 * as they then stand, and the Dump methods write it to disk. Errors stay on the component where
 * they occur and are gathered by ErrorDetected.
 */
#include "app/compose/global_compose.h"

#include <algorithm>
#include <utility>

#include "app/compose/components/agent_services.h"
#include "app/compose/components/core_services.h"
#include "app/compose/components/synthetics_services.h"
#include "app/compose/template/template.h"
#include "app/config/files.h"
#include "app/config/set_values.h"
#include "app/host/atomic_file.h"
#include "app/host/directories.h"
#include "app/host/paths.h"
#include "app/log/logger.h"

namespace kiv::compose {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The stored replica count of each scalable agent, by component name.
int64_t *StoredReplicas(kiv::config::StationInstallationAgents &agents, const std::string &name) {
  // The table points into the configuration record, so the caller can overwrite a count as well as
  // read it. A null result means that the component has no stored count.
  const std::pair<const char *, int64_t *> table[] = {
      {"ccagent", &agents.ccagent}, {"fpm", &agents.fpm},
      {"jmeter2", &agents.jmeter2}, {"jmeter4", &agents.jmeter4},
      {"jmeter5", &agents.jmeter5}, {"webdriver", &agents.webdriver},
      {"tls", &agents.tls},         {"websocket", &agents.websocket},
  };
  for (const auto &[agent, count] : table) {
    if (name == agent) {
      return count;
    }
  }
  return nullptr;
}

} // namespace

// The source is copied into each member, not moved, because all of them share it. The
// configuration is held by reference and must outlive this object.
GlobalCompose::GlobalCompose(kiv::config::Configuration &cfg,
                             std::shared_ptr<const ConfigSource> source)
    : Generic("global", source), cfg_(cfg), source_(source), browsers_(source), networks_(source) {}

std::unique_ptr<GlobalCompose> GlobalCompose::Global(kiv::config::Configuration *cfg,
                                                     std::shared_ptr<const ConfigSource> source) {
  if (cfg == nullptr) {
    kiv::log::Get().Error("cannot load configuration");
    return nullptr;
  }
  // The pool is still empty at this point; AddServices is a separate call.
  auto global = std::make_unique<GlobalCompose>(*cfg, std::move(source));
  // A failure is logged here and reported again when the browsers file is built.
  global->browsers_.loadBrowsers();
  return global;
}

void GlobalCompose::AddServices() {
  const auto &source = source_;
  auto add = [&](std::unique_ptr<Service> service) { services_.Add(std::move(service)); };
  add(std::make_unique<RedisService>(source));
  add(std::make_unique<NginxService>(source));
  add(std::make_unique<ApiService>(source));
  if (cfg_.type.synthetics) {
    add(std::make_unique<CertRefresherService>(source));
    add(std::make_unique<SchedulerService>(source));
    add(std::make_unique<ProbeService>(source));
    add(std::make_unique<ResultProcessorService>(source));
    add(std::make_unique<MetricCollectorService>(source));
    add(std::make_unique<StationStateService>(source));
    add(std::make_unique<LocationProxyClientService>(source));
  }
  add(std::make_unique<AssetCleanerService>(source));
  add(std::make_unique<CcagentService>(source));
  add(std::make_unique<FpmService>(source));
  add(std::make_unique<ResultbrokerService>(source));
  add(std::make_unique<Jmeter2Service>(source));
  add(std::make_unique<Jmeter4Service>(source));
  add(std::make_unique<Jmeter5Service>(source));
  if (cfg_.type.isPublic) {
    add(std::make_unique<PdnsService>(source));
  }
  // A public station gets pdns and never optunnel, even when `type.kiv` is set.
  if (!cfg_.type.isPublic && cfg_.type.kiv) {
    add(std::make_unique<OptunnelService>(source));
  }
  add(std::make_unique<SeleniumProxyService>(source));
  add(std::make_unique<WebdriverService>(source));
  add(std::make_unique<TlsService>(source));
  add(std::make_unique<WebsocketService>(source));
  add(std::make_unique<PopstatsService>(source));
  if (cfg_.Debug) {
    add(std::make_unique<ToolsService>(source));
  }
}

// The first component to accept the path ends the search. Only pooled services are asked, so the
// pool must be filled first, and a service that this kind of station lacks cannot take a value.
// The qualified call reaches the base version; an unqualified one would recurse.
bool GlobalCompose::SetValue(const std::string &path, const std::string &value) {
  if (Component::SetValue(path, value)) {
    return true;
  }
  for (Service *service : services_.Services()) {
    if (service->SetValue(path, value)) {
      return true;
    }
  }
  if (networks_.SetValue(path, value)) {
    return true;
  }
  reportError("value %s cannot be used", path);
  return false;
}

bool GlobalCompose::SetValueFlag(const std::string &element) {
  auto [path, value] = kiv::config::ValueFlagToPathValue(element);
  // An empty path marks an element that could not be split; an empty value is passed on.
  // "fpm.replicas=3" gives the path "fpm.replicas" and the text "3".
  if (path.empty()) {
    reportError("invalid flag: %s", element);
    return false;
  }
  return SetValue(path, value);
}

bool GlobalCompose::ApplyCommandLineValues() {
  // Elements accepted before a refused one stay applied.
  for (const std::string &element : cfg_.Values) {
    if (!SetValueFlag(element)) {
      return false;
    }
  }
  return true;
}

// ApplyCommandLineValues has to run first: a `--set` count is recognised here by its path, but its
// number is read from the service. Only the record in memory is updated.
void GlobalCompose::MergeAgentsScalingAndCommandLineValues() {
  loadTemplateValues();
  auto &log = kiv::log::Get();
  for (Service *service : services_.Services()) {
    const std::string &name = service->GetName();
    int64_t *stored = StoredReplicas(cfg_.station.agents, name);
    if (stored == nullptr) {
      continue;
    }
    const std::string path = name + ".replicas";
    int64_t local = service->GetReplicasValue();
    // A stored -1 means there is no count to restore. With 3 stored and 1 local, the service is
    // set to 3; with `--set` having made the local count 5, the record becomes 5; with -1 stored
    // and 1 local, the record becomes 1. A stored 0 is a real count and makes FilterServices drop
    // the service.
    if (kiv::config::HasSetValue(cfg_, path) || *stored == -1) {
      log.Debug("using local value of %s replicas: %d", name, local);
      *stored = local;
    } else if (service->IsConfigurableValue(path)) {
      log.Info("using stored value of %s replicas: %d", name, *stored);
      // A refusal (webdriver cannot scale) has been logged and leaves the local count.
      service->SetValue(path, std::to_string(*stored));
    }
  }
}

void GlobalCompose::FilterServices() {
  auto &log = kiv::log::Get();
  auto remove = [&](const std::string &name) {
    if (services_.Remove(name)) {
      log.Info("removing service %s from the pool", name);
    }
  };
  for (Service *service : services_.Services()) {
    // A service whose replicas are not configurable stays, whatever its count.
    if (service->IsConfigurableReplicas() && service->GetReplicasValue() == 0) {
      const std::string name = service->GetName(); // the component goes with its removal
      remove(name);
    }
  }
  // This has to follow the loop above, which may just have removed webdriver.
  if (services_.Find("webdriver") == nullptr) {
    remove("seleniumProxy");
  }
  if (Service *popstats = services_.Find("popstats")) {
    // A digits-only endpoint or token set on the command line has become an integer; it is
    // still a usable value, so only absent, null or empty values count as unset.
    auto isSet = [&](const char *path) {
      auto value = popstats->GetValue(path);
      return value && (value->IsText() || value->IsInt() || value->IsUint()) &&
             !TemplateText(*value).empty();
    };
    // Both values are needed; with only one of them set the exporter is removed too.
    if (!isSet("popstats.url") || !isSet("popstats.token")) {
      remove("popstats");
    }
  }
}

bool GlobalCompose::IsConfigurableValue(const std::string &path) {
  if (Component::IsConfigurableValue(path) || networks_.IsConfigurableValue(path)) {
    return true;
  }
  // The result is kept in a variable so that begin and end belong to the same sequence.
  const auto pool = services_.Services();
  return std::any_of(pool.begin(), pool.end(),
                     [&](Service *service) { return service->IsConfigurableValue(path); });
}

std::vector<std::string> GlobalCompose::GetAllConfigurableValues() {
  std::vector<std::string> paths = Sorted(GetConfigurableValues());
  for (const std::string &path : Sorted(networks_.GetConfigurableValues())) {
    paths.push_back(path);
  }
  for (const std::string &name : services_.SortedNames()) {
    // The result of Find is used unchecked because the name has just come from the pool.
    for (const std::string &path : Sorted(services_.Find(name)->GetConfigurableValues())) {
      paths.push_back(path);
    }
  }
  return paths;
}

// The browser catalogue is not asked here; GetBrowsersFile turns its failed load into an error on
// this component.
bool GlobalCompose::ErrorDetected() {
  if (Component::ErrorDetected() || networks_.ErrorDetected()) {
    return true;
  }
  const auto pool = services_.Services();
  return std::any_of(pool.begin(), pool.end(),
                     [](Service *service) { return service->ErrorDetected(); });
}

// The rendered texts are dropped; the calls are made for the errors they record. An error from an
// earlier step, such as a refused value, makes the result false as well.
bool GlobalCompose::Check() {
  GetComposeFile();
  GetEnvFile();
  GetBrowsersFile();
  return !ErrorDetected();
}

std::vector<std::string> GlobalCompose::GetAllImages() {
  std::vector<std::string> images;
  for (Service *service : services_.Services()) {
    for (std::string &image : service->GetImageNames()) {
      images.push_back(std::move(image));
    }
  }
  // The pool decides, so before FilterServices the browser images are listed even for a webdriver
  // scaled to 0. An image used by several components is listed once for each.
  if (services_.Find("webdriver") != nullptr) {
    for (std::string &image : browsers_.GetAllImages()) {
      images.push_back(std::move(image));
    }
  }
  return images;
}

std::string GlobalCompose::GetComposeFile() {
  loadComposeDefinition();
  // Every component is rendered even when `global` failed, so that all errors are recorded.
  Mapping services = services_.CombineServices();
  // Loading comes before the error check so that a failure in the network template is already
  // known there.
  networks_.loadComposeDefinition();
  const Value *network = networks_.ErrorDetected() ? nullptr : networks_.GetNetworksDefinition();
  Mapping *top = GetComposeDefinition();
  if (top == nullptr) {
    return "";
  }
  // `top` is the stored definition that GetComposeSnippet writes out, so both entries reach the
  // text. Without a network definition the key is still set, to null.
  top->Set("services", Value(std::move(services)));
  top->Set(networks_.GetName(), network ? *network : Value(nullptr));
  return GetComposeSnippet();
}

std::string GlobalCompose::GetEnvFile() {
  std::string a = TrimEnvBlock(GetEnvSnippet());
  std::string b = TrimEnvBlock(networks_.GetEnvSnippet());
  std::string c = TrimEnvBlock(services_.CombineEnv());
  // Trimming after each join removes the separator that an empty block would leave behind. The
  // final newline is always added, so the text is never empty.
  return TrimEnvBlock(TrimEnvBlock(a + "\n\n" + b) + "\n\n" + c) + "\n";
}

std::string GlobalCompose::GetBrowsersFile() {
  if (!browsers_.loadBrowsers()) {
    reportError("cannot load browsers");
    return "";
  }
  return browsers_.AsJson();
}

// The content is rendered before dumpFile starts. A failed rendering arrives there as empty text
// and is refused, which leaves an existing file as it was.
bool GlobalCompose::DumpComposeFile() {
  return dumpFile(cfg_.application.installationPath, cfg_.application.composeFileName,
                  GetComposeFile(), "compose", true);
}

bool GlobalCompose::DumpEnvFile() {
  return dumpFile(cfg_.application.installationPath, cfg_.application.envFileName, GetEnvFile(),
                  "env", true);
}

// dumpFile prepares only the installation directory; the browsers directory below it is expected
// to exist.
bool GlobalCompose::DumpBrowsersFile() {
  return dumpFile(
      cfg_.application.installationPath,
      kiv::host::JoinPath(cfg_.application.browsersPath, cfg_.application.browsersFileName),
      GetBrowsersFile(), "browsers json", false);
}

// The steps run in order and stop at the first failure, so files already written stay in place and
// later ones are not rendered.
bool GlobalCompose::DumpFilesInto(const kiv::host::OpenDirectory &dir) {
  auto &log = kiv::log::Get();
  // An install finds the browsers directory prepared with the others; here nothing is.
  // Whatever a file there had before, it gets the mode an install gives it.
  auto write = [&](const std::string &rel, const std::string &data, const char *kind, mode_t mode) {
    if (data.empty()) {
      log.Error("not writing empty %s file", kind);
      return false;
    }
    std::string reason;
    if (!dir.Write(rel, data, mode, &reason)) {
      log.Error("%s file not saved: %s", kind, reason);
      return false;
    }
    log.Debug("%s file written to %s", kind, dir.PathOf(rel));
    return true;
  };
  // The compose and env files hold the proxy password and the statistics token.
  return write(cfg_.application.composeFileName, GetComposeFile(), "compose", 0640) &&
         write(cfg_.application.envFileName, GetEnvFile(), "env", 0640) &&
         dir.MakeDirectories(cfg_.application.browsersPath, 0755) &&
         write(
             kiv::host::JoinPath(cfg_.application.browsersPath, cfg_.application.browsersFileName),
             GetBrowsersFile(), "browsers json", 0644);
}

bool GlobalCompose::dumpFile(const std::string &directory, const std::string &fileName,
                             const std::string &data, const std::string &kind, bool sensitive,
                             kiv::host::ModePolicy policy) {
  auto &log = kiv::log::Get();
  // Mode 0751 lets other users pass through the directory without listing it.
  if (!kiv::host::PrepareAbsDirectory(directory, 0751)) {
    return false;
  }
  if (data.empty()) {
    log.Error("not writing empty %s file", kind);
    return false;
  }
  const std::string path = kiv::host::JoinPath(directory, fileName);
  std::string reason;
  // The compose and env files hold the proxy password and the statistics token.
  mode_t mode = sensitive ? 0640 : 0644;
  // Under the default KeepExisting policy the mode counts only for a newly created file.
  if (!kiv::host::WriteFileAtomic(path, data, mode, policy, &reason)) {
    log.Error("%s file not saved: %s", kind, reason);
    return false;
  }
  log.Debug("%s file written to %s", kind, path);
  return true;
}

} // namespace kiv::compose
