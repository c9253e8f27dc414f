#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/compose/components/config_source.h"
#include "app/compose/global_compose.h"
#include "app/compose/values/yaml.h"
#include "app/config/configuration.h"
#include "support/capture_logger.h"

namespace kiv::compose::testing {

/// The kinds of station the tests build.
enum class StationKind { Tovo, Public, Synthetics };

/// A configuration and the assembly built on it; the templates see the record as it is at
/// each rendering, as in the program.
struct Station {
  kiv::config::Configuration cfg;
  std::unique_ptr<GlobalCompose> global;

  explicit Station(StationKind kind, const std::string &engine = "docker",
                   std::vector<std::string> values = {}) {
    kiv::testing::InstallCapturingLogger();
    cfg.type.engine = engine;
    cfg.type.isPublic = kind == StationKind::Public;
    cfg.type.synthetics = kind == StationKind::Synthetics;
    cfg.kiv.registry = "registry.example";
    cfg.kiv.tunnelServers = "tunnel.example:443";
    cfg.station.tunnelId = "tunnel-1";
    cfg.station.locationId = "loc-1";
    cfg.station.locationName = "Lab";
    cfg.osHostName = "station-host";
    cfg.osNumCpu = 2;
    if (kind == StationKind::Synthetics) {
      cfg.synthetics.apiUrlCert = "https://synthetics.example";
    }
    cfg.station.agents.Empty();
    cfg.Values = std::move(values);
    Build();
  }

  /// Builds a fresh assembly on the current record.
  /// Takes every CA folder as the host check would take a root-only one: the folders the tests
  /// name are not on the test host.
  void Build() {
    global = GlobalCompose::Global(&cfg, std::make_shared<RecordConfigSource>(&cfg));
    global->UseCaFolderCheck([](const std::string &, std::string *) { return true; });
  }

  /// Runs the configuration phase as the install flow does.
  bool Configure() {
    global->AddServices();
    if (!global->ApplyCommandLineValues()) {
      return false;
    }
    global->MergeAgentsScalingAndCommandLineValues();
    global->FilterServices();
    return true;
  }

  /// Returns the compose file read back as a tree (null when it is empty or not YAML).
  Value ComposeTree() {
    Value tree;
    std::string error;
    if (!ReadYaml(global->GetComposeFile(), tree, error)) {
      return Value();
    }
    return tree;
  }

  /// Returns the service of the compose file, or null when it is absent.
  Value ComposeService(const std::string &name) {
    Value tree = ComposeTree();
    const Mapping *top = tree.GetMap();
    const Value *services = top ? top->Find("services") : nullptr;
    const Value *service = services && services->IsMap() ? services->AsMap().Find(name) : nullptr;
    return service ? *service : Value();
  }

  /// Returns the value of an environment variable of a service of the compose file, or
  /// nothing when the service has no such entry.
  std::optional<std::string> ServiceEnv(const std::string &service, const std::string &variable) {
    Value s = ComposeService(service);
    const Value *env = s.IsMap() ? s.AsMap().Find("environment") : nullptr;
    if (env == nullptr || !env->IsList()) {
      return std::nullopt;
    }
    for (const Value &entry : env->AsList()) {
      if (entry.IsText() && entry.AsText().rfind(variable + "=", 0) == 0) {
        return entry.AsText().substr(variable.size() + 1);
      }
    }
    return std::nullopt;
  }

  /// Returns the names of the pooled components sorted.
  std::vector<std::string> Pool() const { return global->Services().SortedNames(); }
};

} // namespace kiv::compose::testing
