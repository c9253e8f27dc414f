// Pulling N distinct images from the sandbox registry: all at once through PullAllImages
// against one after another through the backend. Needs the sandbox (registry and engine).
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/build/embedded_files.h"
#include "app/config/process_runner.h"
#include "app/config/versions.h"
#include "app/engine/docker.h"
#include "app/engine/engine.h"
#include "app/log/logger.h"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

config::ProcessResult Run(std::vector<std::string> argv) {
  config::ProcessRequest request;
  request.argv = std::move(argv);
  request.deadline = std::chrono::minutes(5);
  return config::SystemProcessRunner().Run(request);
}

/// The sandbox's registry and login, as built into the installer.
config::Configuration BenchConfig() {
  config::Configuration cfg;
  auto text = build::FindEmbedded("config/config.yaml");
  YAML::Node root = YAML::Load(std::string(*text));
  cfg.type.engine = "docker";
  cfg.kiv.registry = root["kiv"]["registry"].as<std::string>();
  cfg.kiv.registryUsername = root["kiv"]["registryUsername"].as<std::string>();
  cfg.kiv.registryPassword = root["kiv"]["registryPassword"].as<std::string>();
  return cfg;
}

std::string BenchImage(const config::Configuration &cfg, int i) {
  return cfg.kiv.registry + "/kiv-engine-bench/img" + std::to_string(i) + ":1";
}

/// Pushes `count` distinct images (the sandbox base with a label each) to the registry once.
bool EnsureImages(const config::Configuration &cfg, int count, std::string *why) {
  auto base = Run(
      {"/usr/bin/docker", "images", "--format", "{{.Repository}}:{{.Tag}}", "kiv-sandbox/base"});
  std::string baseRef = base.output.substr(0, base.output.find('\n'));
  if (!base.Ok() || baseRef.empty()) {
    *why = "sandbox base image missing (is the sandbox up?)";
    return false;
  }
  const std::string dockerConfig = "DOCKER_CONFIG=/run/kiv-sandbox/engine-bench-docker-config";
  auto login = Run({"sh", "-c",
                    "printf '%s' \"$1\" | env " + dockerConfig +
                        " /usr/bin/docker login -u \"$2\" --password-stdin \"$3\" >/dev/null",
                    "login", cfg.kiv.registryPassword, cfg.kiv.registryUsername, cfg.kiv.registry});
  if (!login.Ok()) {
    *why = "registry login failed: " + login.errorOutput;
    return false;
  }
  for (int i = 0; i < count; ++i) {
    auto r = Run({"sh", "-c",
                  "printf 'FROM %s\\nLABEL io.kiv-engine-bench.index=\"%s\"\\n' \"$1\" \"$2\" | "
                  "DOCKER_BUILDKIT=0 /usr/bin/docker build -q -t \"$3\" - >/dev/null && env " +
                      dockerConfig + " /usr/bin/docker push -q \"$3\" >/dev/null",
                  "build", baseRef, std::to_string(i), BenchImage(cfg, i)});
    if (!r.Ok()) {
      *why = "cannot push " + BenchImage(cfg, i) + ": " + r.errorOutput;
      return false;
    }
  }
  return true;
}

void RemoveLocal(const std::vector<std::string> &refs) {
  std::vector<std::string> argv = {"/usr/bin/docker", "rmi", "-f"};
  argv.insert(argv.end(), refs.begin(), refs.end());
  Run(argv);
}

void BM_PullAllImagesVsSequential(benchmark::State &state) {
  static bool quiet = [] {
    log::LoggerOptions options;
    options.writeLogs = false;
    std::string reason;
    log::Install(log::Logger::Create(options, &reason));
    return true;
  }();
  (void)quiet;
  const int n = static_cast<int>(state.range(0));
  auto cfg = BenchConfig();
  std::string why;
  if (!EnsureImages(cfg, n, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<std::string> refs;
  for (int i = 0; i < n; ++i) {
    refs.push_back(BenchImage(cfg, i));
  }
  auto backend = engine::LoadDocker(cfg, config::CompareVersions);
  engine::Engine facade(cfg, backend.get(), nullptr);
  double sequential = 0;
  double concurrent = 0;
  for (auto _ : state) {
    RemoveLocal(refs);
    auto t0 = Clock::now();
    for (const auto &ref : refs) {
      if (backend->PullImage(engine::Context::Background(), ref)) {
        state.SkipWithError("sequential pull failed");
        return;
      }
    }
    double seq = std::chrono::duration<double>(Clock::now() - t0).count();
    RemoveLocal(refs);
    auto t1 = Clock::now();
    if (!facade.PullAllImages(refs)) {
      state.SkipWithError("PullAllImages failed");
      return;
    }
    double conc = std::chrono::duration<double>(Clock::now() - t1).count();
    state.SetIterationTime(conc);
    sequential += seq;
    concurrent += conc;
  }
  RemoveLocal(refs);
  state.counters["sequential_s"] =
      benchmark::Counter(sequential, benchmark::Counter::kAvgIterations);
  state.counters["concurrent_s"] =
      benchmark::Counter(concurrent, benchmark::Counter::kAvgIterations);
  state.counters["speedup"] = concurrent > 0 ? sequential / concurrent : 0;
}

BENCHMARK(BM_PullAllImagesVsSequential)
    ->Arg(8)
    ->Arg(24)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
