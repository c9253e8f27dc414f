// Pulling N distinct images from the sandbox registry: all at once through PullAllImages
// against one after another through the backend. Needs the sandbox (registry and engine).
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/build/embedded_files.h"
#include "app/compose/components/config_source.h"
#include "app/compose/global_compose.h"
#include "app/compose/values/yaml.h"
#include "app/engine/docker/backend.h"
#include "app/engine/engine.h"
#include "app/host/process_runner.h"
#include "app/log/logger.h"
#include "app/text/versions.h"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

// Waits for the command to end, for at most the five-minute deadline. A failure comes back in the
// result, so callers that care check Ok() themselves.
host::ProcessResult Run(std::vector<std::string> argv) {
  host::ProcessRequest request;
  request.argv = std::move(argv);
  request.deadline = std::chrono::minutes(5);
  return host::SystemProcessRunner().Run(request);
}

/// The sandbox's registry and login, as built into the installer.
config::Configuration BenchConfig() {
  config::Configuration cfg;
  auto text = build::FindEmbedded("config/config.yaml");
  YAML::Node root = YAML::Load(std::string(*text));
  cfg.type.engine = "docker";
  // yaml-cpp's as<std::string>() throws when a key is absent, so a configuration lacking the
  // registry or its login does not get as far as a pull.
  cfg.kiv.registry = root["kiv"]["registry"].as<std::string>();
  cfg.kiv.registryUsername = root["kiv"]["registryUsername"].as<std::string>();
  cfg.kiv.registryPassword = root["kiv"]["registryPassword"].as<std::string>();
  return cfg;
}

// Pushing, pulling and removing all take their names from here, so they agree. With registry
// "registry.example" and i = 3 the result is "registry.example/kiv-engine-bench/img3:1".
std::string BenchImage(const config::Configuration &cfg, int i) {
  return cfg.kiv.registry + "/kiv-engine-bench/img" + std::to_string(i) + ":1";
}

/// Pushes `count` distinct images (the sandbox base with a label each) to the registry once.
bool EnsureImages(const config::Configuration &cfg, int count, std::string *why) {
  auto base = Run(
      {"/usr/bin/docker", "images", "--format", "{{.Repository}}:{{.Tag}}", "kiv-sandbox/base"});
  // Several tags may be listed, one a line, and the first is taken. When none exists the command
  // can still succeed with no output, hence the check for an empty reference as well.
  std::string baseRef = base.output.substr(0, base.output.find('\n'));
  if (!base.Ok() || baseRef.empty()) {
    *why = "sandbox base image missing (is the sandbox up?)";
    return false;
  }
  // Login and push must name the same DOCKER_CONFIG directory: the push finds its credentials
  // where the login stored them.
  const std::string dockerConfig = "DOCKER_CONFIG=/run/kiv-sandbox/engine-bench-docker-config";
  // After the script, "login" becomes $0 and the next three values $1 to $3. Passing them as
  // parameters keeps the shell from parsing their characters as script text.
  auto login = Run({"sh", "-c",
                    "printf '%s' \"$1\" | env " + dockerConfig +
                        " /usr/bin/docker login -u \"$2\" --password-stdin \"$3\" >/dev/null",
                    "login", cfg.kiv.registryPassword, cfg.kiv.registryUsername, cfg.kiv.registry});
  if (!login.Ok()) {
    *why = "registry login failed: " + login.errorOutput;
    return false;
  }
  for (int i = 0; i < count; ++i) {
    // The Dockerfile arrives on standard input, so the build has no context directory. The
    // differing label value gives each image its own configuration and so its own ID, though the
    // base layers are shared. The push runs only if the build succeeded.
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

// Makes the next pull cold. The result is dropped, so a reference that is already gone does not
// stop the benchmark.
void RemoveLocal(const std::vector<std::string> &refs) {
  std::vector<std::string> argv = {"/usr/bin/docker", "rmi", "-f"};
  argv.insert(argv.end(), refs.begin(), refs.end());
  Run(argv);
}

// Each iteration pulls the same n images twice, first one by one and then through PullAllImages,
// removing the local copies before each. Only the concurrent time is reported as the iteration's
// time; the sequential one appears in the counters.
void BM_PullAllImagesVsSequential(benchmark::State &state) {
  // The function runs once for each argument, and the static initialiser keeps the quiet logger
  // from being installed again.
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
  // The facade receives a raw pointer to the backend, so the backend is declared first and
  // destroyed last.
  auto backend = engine::LoadDocker(cfg, text::CompareVersions);
  engine::Engine facade(cfg, backend.get(), nullptr);
  double sequential = 0;
  double concurrent = 0;
  for (auto _ : state) {
    // Removal comes before the clock is read, so its cost stays out of the measured time. The
    // first round also drops the copies that EnsureImages built locally.
    RemoveLocal(refs);
    auto t0 = Clock::now();
    for (const auto &ref : refs) {
      // PullImage's result tests true on failure, the reverse of PullAllImages below.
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
  // kAvgIterations divides the sum by the iteration count: 30 s over three iterations shows as 10
  // s.
  state.counters["sequential_s"] =
      benchmark::Counter(sequential, benchmark::Counter::kAvgIterations);
  state.counters["concurrent_s"] =
      benchmark::Counter(concurrent, benchmark::Counter::kAvgIterations);
  // Both sums cover the same iterations, so their ratio needs no averaging: 30 s against 10 s
  // gives 3, and above 1 the concurrent way is faster.
  state.counters["speedup"] = concurrent > 0 ? sequential / concurrent : 0;
}

BENCHMARK(BM_PullAllImagesVsSequential)
    ->Arg(8)
    ->Arg(24)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The default station's images, cold in every round (local copies removed before each pull), three
// ways on the same compose file: PullAllImages, `docker compose pull` and the backend's pulls one
// after another. The sandbox's stand-in images differ from each other in a layer of a few MB of
// incompressible data, so the pulls move and unpack data and do not only ask for manifests.
const std::string kComposeDockerConfig = "/run/kiv-sandbox/engine-bench-docker-config";

// Renders the classic station for the sandbox registry into the directory; returns the images
// its compose file names, in the order of the services.
std::vector<std::string> WriteDefaultStation(config::Configuration &cfg, const std::string &dir) {
  // Changes the caller's configuration: the files are written under this path, and the compose
  // file is read back from the same directory below.
  cfg.application.installationPath = dir;
  cfg.osHostName = "bench-host";
  cfg.osNumCpu = 2;
  cfg.station.agents.Empty();
  auto global =
      compose::GlobalCompose::Global(&cfg, std::make_shared<compose::RecordConfigSource>(&cfg));
  global->AddServices();
  global->ApplyCommandLineValues();
  global->MergeAgentsScalingAndCommandLineValues();
  global->FilterServices();
  // Both files must be on disk, because `docker compose pull` later runs in this directory. The
  // empty list returned on failure makes the caller skip the benchmark.
  if (!global->DumpComposeFile() || !global->DumpEnvFile()) {
    return {};
  }
  std::ifstream in(dir + "/" + cfg.application.composeFileName);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  compose::Value tree;
  std::string error;
  std::vector<std::string> images;
  // Points into tree, which therefore has to outlive it. It stays null if the text cannot be read
  // as YAML or has no services entry.
  const compose::Value *services = nullptr;
  if (compose::ReadYaml(text, tree, error) && tree.IsMap()) {
    services = tree.AsMap().Find("services");
  }
  if (services == nullptr || !services->IsMap()) {
    return {};
  }
  for (const auto &[name, service] : services->AsMap()) {
    const compose::Value *image = service.IsMap() ? service.AsMap().Find("image") : nullptr;
    // Services may share an image, and a second pull of it would not be cold. Images a, b, a give
    // the list a, b.
    if (image != nullptr && image->IsText() &&
        std::find(images.begin(), images.end(), image->AsText()) == images.end()) {
      images.push_back(image->AsText());
    }
  }
  return images;
}

// Takes a copy, so sorting leaves the caller's order alone. {3, 1, 2} gives 2, {4, 1, 3, 2} gives
// (2 + 3) / 2 = 2.5, and an empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_PullDefaultStationCold(benchmark::State &state) {
  log::LoggerOptions options;
  options.writeLogs = false;
  std::string reason;
  log::Install(log::Logger::Create(options, &reason));
  auto cfg = BenchConfig();
  std::string dir = std::filesystem::temp_directory_path() / "kiv-pull-bench";
  // An earlier run that returned early leaves its directory behind, so start from an empty one.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::vector<std::string> refs = WriteDefaultStation(cfg, dir);
  if (refs.empty()) {
    state.SkipWithError("cannot render the default station");
    return;
  }
  // This login serves the compose pull, which is started with the same DOCKER_CONFIG.
  auto login = Run({"sh", "-c",
                    "printf '%s' \"$1\" | env DOCKER_CONFIG=" + kComposeDockerConfig +
                        " /usr/bin/docker login -u \"$2\" --password-stdin \"$3\" >/dev/null",
                    "login", cfg.kiv.registryPassword, cfg.kiv.registryUsername, cfg.kiv.registry});
  if (!login.Ok()) {
    state.SkipWithError(("registry login failed: " + login.errorOutput).c_str());
    return;
  }
  auto backend = engine::LoadDocker(cfg, text::CompareVersions);
  engine::Engine facade(cfg, backend.get(), nullptr);
  auto seconds = [](Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  };
  std::vector<double> all;
  std::vector<double> composePull;
  std::vector<double> sequential;
  for (auto _ : state) {
    RemoveLocal(refs);
    auto t0 = Clock::now();
    if (!facade.PullAllImages(refs)) {
      state.SkipWithError("PullAllImages failed");
      return;
    }
    all.push_back(seconds(t0));

    RemoveLocal(refs);
    host::ProcessRequest pull;
    pull.argv = {
        "env", "DOCKER_CONFIG=" + kComposeDockerConfig, "/usr/bin/docker", "compose", "pull", "-q"};
    // Compose looks for its file in the working directory, which Run has no parameter for, so the
    // request is built here.
    pull.workingDirectory = dir;
    pull.deadline = std::chrono::minutes(5);
    auto t1 = Clock::now();
    auto r = host::SystemProcessRunner().Run(pull);
    if (!r.Ok()) {
      state.SkipWithError(("docker compose pull failed: " + r.errorOutput).c_str());
      return;
    }
    composePull.push_back(seconds(t1));

    RemoveLocal(refs);
    auto t2 = Clock::now();
    for (const auto &ref : refs) {
      if (backend->PullImage(engine::Context::Background(), ref)) {
        state.SkipWithError("sequential pull failed");
        return;
      }
    }
    sequential.push_back(seconds(t2));
    // The benchmark's own time is that of PullAllImages alone; the other two ways show up only in
    // the counters.
    state.SetIterationTime(all.back());
  }
  RemoveLocal(refs);
  std::filesystem::remove_all(dir);
  state.counters["images"] = static_cast<double>(refs.size());
  state.counters["pullAll_s"] = Median(all);
  state.counters["composePull_s"] = Median(composePull);
  state.counters["sequential_s"] = Median(sequential);
  // Here a value below 1 means PullAllImages was faster, unlike "speedup" above: 6 s against 12 s
  // gives 0.5.
  state.counters["vsCompose"] = Median(all) / Median(composePull);
  state.counters["vsSequential"] = Median(all) / Median(sequential);
}

// With five completed rounds, each median is the third smallest time.
BENCHMARK(BM_PullDefaultStationCold)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
