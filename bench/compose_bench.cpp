#include <benchmark/benchmark.h>

#include "app/compose/components/config_source.h"
#include "app/compose/global_compose.h"
#include "app/config/configuration.h"
#include "app/log/logger.h"

namespace {

// The largest station: tovo with the synthetics services and the debug container.
kiv::config::Configuration LargestStation() {
  kiv::config::Configuration cfg;
  cfg.type.engine = "docker";
  cfg.type.synthetics = true;
  cfg.Debug = true;
  cfg.kiv.registry = "registry.example";
  cfg.synthetics.apiUrlCert = "https://synthetics.example";
  cfg.osHostName = "station-host";
  cfg.osNumCpu = 2;
  cfg.station.agents.Empty();
  return cfg;
}

void QuietLogger() {
  kiv::log::LoggerOptions options; // no files, no console, nothing kept
  options.writeLogs = false;
  std::string reason;
  kiv::log::Install(kiv::log::Logger::Create(options, &reason));
}

// Builds the assembly from scratch and renders the compose, env and browsers content, as
// one install run does once.
void BM_BuildAndRenderLargestStation(benchmark::State &state) {
  QuietLogger();
  kiv::config::Configuration cfg = LargestStation();
  size_t bytes = 0;
  for (auto _ : state) {
    cfg.station.agents.Empty();
    auto global = kiv::compose::GlobalCompose::Global(
        &cfg, std::make_shared<kiv::compose::RecordConfigSource>(&cfg));
    global->AddServices();
    global->ApplyCommandLineValues();
    global->MergeAgentsScalingAndCommandLineValues();
    global->FilterServices();
    std::string compose = global->GetComposeFile();
    std::string env = global->GetEnvFile();
    std::string browsers = global->GetBrowsersFile();
    if (compose.empty() || env.empty() || browsers.empty()) {
      state.SkipWithError("rendering failed");
      break;
    }
    bytes = compose.size() + env.size() + browsers.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndRenderLargestStation)->Unit(benchmark::kMillisecond);

} // namespace
