// A default station, rendered by the program for the development deployment, brought up and
// down with `docker compose` or `podman compose` on the sandbox's real engines and registry.
//
// A pull with a wrong registry login is refused by the registry: tests/e2e/test_sandbox_registry.sh
// (case pull_needs_the_registry_login) shows it for both engines' pull APIs.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/compose/components/config_source.h"
#include "app/compose/global_compose.h"
#include "app/compose/values/yaml.h"
#include "app/config/configuration.h"
#include "app/config/files.h"
#include "app/config/loading.h"
#include "app/engine/daemon/docker_conf.h"
#include "app/engine/docker/backend.h"
#include "app/engine/engine.h"
#include "app/host/process_runner.h"
#include "app/text/versions.h"
#include "cmd/running_containers.h"
#include "support/capture_logger.h"
#include "support/compose_schema.h"
#include "support/temp_dir.h"

namespace kiv::compose {
namespace {

using nlohmann::json;

host::ProcessResult RunChild(std::vector<std::string> argv,
                             const std::string &workingDirectory = "") {
  host::ProcessRequest request;
  request.argv = std::move(argv);
  request.workingDirectory = workingDirectory;
  request.deadline = std::chrono::minutes(5);
  return host::GetProcessRunner().Run(request);
}

std::string Output(const host::ProcessResult &r) {
  return r.error + "\n" + r.output + r.errorOutput;
}

std::vector<std::string> Words(const std::string &text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  return words;
}

std::string Base64(const std::string &in) {
  static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {abc[n >> 18 & 63], abc[n >> 12 & 63], abc[n >> 6 & 63], abc[n & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16;
    out += {abc[n >> 18 & 63], abc[n >> 12 & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {abc[n >> 18 & 63], abc[n >> 12 & 63], abc[n >> 6 & 63], '='};
  }
  return out;
}

/// Text of a scalar as the compose tool reads it.
std::string Scalar(const Value &v) {
  if (v.IsText()) {
    return v.AsText();
  }
  if (v.IsInt()) {
    return std::to_string(v.AsInt());
  }
  if (v.IsBool()) {
    return v.AsBool() ? "true" : "false";
  }
  ADD_FAILURE() << "not a scalar: " << Describe(v);
  return "";
}

const Value *At(const Value &v, std::initializer_list<const char *> keys) {
  const Value *at = &v;
  for (const char *key : keys) {
    if (!at->IsMap()) {
      return nullptr;
    }
    at = at->AsMap().Find(key);
    if (at == nullptr) {
      return nullptr;
    }
  }
  return at;
}

std::map<std::string, std::string> ParseEnvFile(const std::string &text) {
  std::map<std::string, std::string> env;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    auto eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << "env line without '=': " << line;
    if (eq != std::string::npos) {
      env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return env;
}

/// Replaces ${NAME} with the env file's value, as the compose tool does.
std::string Substitute(const std::string &text, const std::map<std::string, std::string> &env) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "${") == 0) {
      size_t end = text.find('}', i);
      std::string name = text.substr(i + 2, end - i - 2);
      auto it = env.find(name);
      EXPECT_NE(it, env.end()) << "the env file does not set " << name;
      out += it == env.end() ? "" : it->second;
      i = end;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string CollapseSlashes(std::string path) {
  for (size_t p; (p = path.find("//")) != std::string::npos;) {
    path.erase(p, 1);
  }
  return path;
}

uint32_t Ipv4(const std::string &text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << text;
  return a << 24 | b << 16 | c << 8 | d;
}

bool InSubnet(const std::string &address, const std::string &cidr) {
  auto slash = cidr.find('/');
  int bits = std::stoi(cidr.substr(slash + 1));
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (Ipv4(address) & mask) == (Ipv4(cidr.substr(0, slash)) & mask);
}

struct StationCase {
  const char *name;
  const char *engine; // "docker" or "podman"
  bool isPublic;
};

// Readable and stable test names in listings (CTest names its tests after them).
void PrintTo(const StationCase &c, std::ostream *os) {
  *os << c.name << " on " << c.engine;
}

class StationUpSandboxTest : public ::testing::TestWithParam<StationCase> {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    // The embedded defaults carry the development deployment's registry and login.
    ASSERT_TRUE(config::loadDefault(cfg)) << kiv::testing::CapturedText();
    cfg.type.engine = GetParam().engine;
    cfg.type.isPublic = GetParam().isPublic;
    // Every host directory the compose file mounts lies in the temporary directory.
    cfg.application.installationPath = dir.path().string();
    // The public nginx files live outside the installation path on a station; here they too
    // stay in the temporary directory, with the two directories the public setup fills.
    cfg.application.publicNginxPath = (dir / "kiv-nginx").string();
    std::filesystem::create_directories(dir / "kiv-nginx" / "sites-available");
    std::filesystem::create_directories(dir / "kiv-nginx" / "certs");
    if (GetParam().isPublic) {
      // The public network asks for IPv6 with an IPv4 subnet only. Engine 20.10 (the sandbox's,
      // and the oldest the installer accepts) has no IPv6 pool to pick from unless its daemon
      // configuration names one ("could not find an available, non-overlapping IPv6 address
      // pool"); engines from 27 on pick one themselves. The rest of the network stays default.
      cfg.Values = {"networks.ipv6=false"};
    }
    // Counts the station API would send are not set: every agent runs its default replicas.
    cfg.station.agents.Empty();
    ASSERT_EQ(cfg.kiv.registry, "127.0.0.2");
    ASSERT_FALSE(cfg.kiv.registryUsername.empty());
    tag = cfg.application.partOfTag;
    network = cfg.application.networkName;
  }

  void TearDown() override {
    if (up) {
      Down();
    }
    for (auto it = sharedMounts.rbegin(); it != sharedMounts.rend(); ++it) {
      auto r = RunChild({"umount", *it});
      EXPECT_TRUE(r.Ok()) << Output(r);
    }
    // Whatever a failed case left: the station's containers, volumes and network.
    for (const auto &id : Containers()) {
      Docker({"rm", "-f", id});
    }
    for (const auto &name : Volumes()) {
      Docker({"volume", "rm", "-f", name});
    }
    if (ownsNetwork) {
      Docker({"network", "rm", network});
    }
  }

  bool IsPodman() const { return std::string(GetParam().engine) == "podman"; }

  /// Runs the engine's own client: Debian's docker, or the sandbox's podman wrapper on PATH.
  host::ProcessResult Docker(std::vector<std::string> args) {
    args.insert(args.begin(), IsPodman() ? "podman" : "/usr/bin/docker");
    return RunChild(std::move(args));
  }

  json Inspect(const std::string &kind, const std::vector<std::string> &ids) {
    if (ids.empty()) {
      return json::array();
    }
    std::vector<std::string> args = {kind, "inspect"};
    args.insert(args.end(), ids.begin(), ids.end());
    auto r = Docker(args);
    EXPECT_TRUE(r.Ok()) << Output(r);
    return json::parse(r.output, nullptr, false);
  }

  /// Lists the ids of what `args` lists, restricted to this station's label.
  std::vector<std::string> Labelled(std::vector<std::string> args) {
    args.insert(args.end(), {"--filter", "label=norvane.kiv.part-of=" + tag});
    auto r = Docker(args);
    EXPECT_TRUE(r.Ok()) << Output(r);
    return Words(r.output);
  }
  std::vector<std::string> Containers() { return Labelled({"ps", "-aq"}); }
  std::vector<std::string> Volumes() { return Labelled({"volume", "ls", "-q"}); }
  bool NetworkExists() { return Docker({"network", "inspect", network}).Ok(); }

  /// Renders the station into the installation directory with the program's own code; with
  /// `additions`, the host additions are made where the install flow makes them.
  void Render(bool additions = false) {
    ASSERT_TRUE(config::PrepareAssetDirectory(cfg) && config::PrepareLogsDirectory(cfg) &&
                config::PrepareIdentityDirectory(cfg) && config::PrepareBrowsersDirectory(cfg))
        << kiv::testing::CapturedText();
    global = GlobalCompose::Global(&cfg, std::make_shared<RecordConfigSource>(&cfg));
    ASSERT_NE(global, nullptr);
    global->AddServices();
    ASSERT_TRUE(global->ApplyCommandLineValues());
    global->MergeAgentsScalingAndCommandLineValues();
    global->FilterServices();
    if (additions) {
      ASSERT_TRUE(global->AddKerberos() && global->AddDns()) << kiv::testing::CapturedText();
    }
    ASSERT_TRUE(global->Check()) << kiv::testing::CapturedText();
    if (additions) {
      ASSERT_TRUE(global->AddCustomCaDirectory()) << kiv::testing::CapturedText();
    }
    ASSERT_TRUE(global->DumpComposeFile()) << kiv::testing::CapturedText();
    ASSERT_TRUE(global->DumpEnvFile()) << kiv::testing::CapturedText();
    ASSERT_TRUE(global->DumpBrowsersFile()) << kiv::testing::CapturedText();
    std::string error;
    ASSERT_TRUE(
        ReadYaml(kiv::testing::ReadFile(dir / cfg.application.composeFileName), compose, error))
        << error;
    // Both stations run without IPv6 here (see SetUp), the public one through a set value.
    EXPECT_EQ(kiv::testing::ComposeSchemaProblems(
                  {(dir / cfg.application.composeFileName).string()}, false),
              "");
    env = ParseEnvFile(kiv::testing::ReadFile(dir / cfg.application.envFileName));
    ASSERT_TRUE(env.count("COMPOSE_PROJECT_NAME"));
    project = env["COMPOSE_PROJECT_NAME"];
    ASSERT_NE(At(compose, {"services"}), nullptr);
  }

  /// Writes a client configuration that logs in to the registry with `password`.
  std::string ClientConfig(const std::string &password) {
    std::string auth = Base64(cfg.kiv.registryUsername + ":" + password);
    json config = {{"auths", {{cfg.kiv.registry, {{"auth", auth}}}}}};
    std::string path = (dir / ("docker-config-" + std::to_string(++configs))).string();
    kiv::testing::WriteFile(std::filesystem::path(path) / "config.json", config.dump());
    return path;
  }

  host::ProcessResult Compose(const std::string &clientConfig, std::vector<std::string> args) {
    // Podman reads the same file format, named as a file rather than a directory.
    std::vector<std::string> argv =
        IsPodman()
            ? std::vector<std::string>{"env", "REGISTRY_AUTH_FILE=" + clientConfig + "/config.json",
                                       "podman", "compose"}
            : std::vector<std::string>{"env", "DOCKER_CONFIG=" + clientConfig, "docker", "compose"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv, dir.path().string());
  }

  /// Takes the station down. Engine 20.10 sometimes keeps the endpoint of a container it has
  /// just removed and then refuses to remove the network ("has active endpoints") until it
  /// restarts. The program's own network removal releases such an endpoint; compose then finishes
  /// the rest. An endpoint whose container is still being removed needs a moment instead. Other
  /// failures count at once.
  void Down() {
    auto r = Compose(login, {"down", "-v"});
    std::unique_ptr<engine::EngineInterface> backend;
    for (int attempt = 0; attempt < 3 && !r.Ok() && !IsPodman() &&
                          Output(r).find("has active endpoints") != std::string::npos;
         ++attempt) {
      std::cerr << "compose down met a stale network endpoint; releasing it\n";
      RecordProperty("stale_network_endpoint", "true");
      if (!backend) {
        backend = engine::LoadDocker(cfg, text::CompareVersions);
        ASSERT_TRUE(backend) << kiv::testing::CapturedText();
      }
      if (!backend->RemoveNetwork(engine::Context::Background(), network)) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
      }
      r = Compose(login, {"down", "-v"});
    }
    EXPECT_TRUE(r.Ok()) << Output(r) << kiv::testing::CapturedText();
    up = false;
  }

  /// Makes the host side of every mount with slave or shared propagation a shared mount point.
  /// These hosts run without systemd, which would make every mount shared; here "/" is private
  /// and the engine refuses such a mount ("... is not a shared or slave mount").
  void ShareMountsWithPropagation() {
    std::set<std::string> done;
    for (const auto &[name, service] : At(compose, {"services"})->AsMap()) {
      const Value *vs = service.AsMap().Find("volumes");
      for (const Value &v : vs ? vs->AsList() : List{}) {
        std::string spec = Substitute(Scalar(v), env);
        std::string options = spec.substr(spec.rfind(':') + 1);
        if (options.find("slave") == std::string::npos &&
            options.find("shared") == std::string::npos) {
          continue;
        }
        std::string source = std::filesystem::canonical(spec.substr(0, spec.find(':'))).string();
        if (!done.insert(source).second) {
          continue;
        }
        auto r = RunChild({"mount", "--bind", source, source});
        ASSERT_TRUE(r.Ok()) << Output(r);
        sharedMounts.push_back(source);
        r = RunChild({"mount", "--make-shared", source});
        ASSERT_TRUE(r.Ok()) << Output(r);
      }
    }
  }

  /// Removes the local copies of the station's images so that `up` has to pull them.
  void ForgetImages() {
    for (const auto &[name, service] : At(compose, {"services"})->AsMap()) {
      std::string image = Scalar(*service.AsMap().Find("image"));
      Docker({"rmi", image});
      if (Docker({"image", "inspect", image}).Ok()) {
        cached.insert(image);
      }
    }
  }

  /// Brings the rendered station up, checks every container, volume and the network against the
  /// file, and takes it down: through the compose tool itself, or through the installer's engine
  /// facade (its parallel pulls with the deployment's login, then Start and Stop).
  enum class Through { compose, facade };
  void UpInspectDown(Through through);

  kiv::testing::TempDir dir;
  config::Configuration cfg;
  std::unique_ptr<GlobalCompose> global;
  Value compose;
  std::map<std::string, std::string> env;
  std::string tag, network, project, login;
  std::set<std::string> cached;          // images another user of the sandbox keeps in use
  std::vector<std::string> sharedMounts; // bind mounts made here, undone at the end
  int configs = 0;
  bool up = false, ownsNetwork = false;
};

void StationUpSandboxTest::UpInspectDown(Through through) {
  ASSERT_NO_FATAL_FAILURE(Render());
  // Another station in the sandbox would share this one's names; leave it alone.
  ASSERT_TRUE(Containers().empty()) << "the sandbox already runs a station labelled " << tag;
  ASSERT_FALSE(NetworkExists()) << "the sandbox already has the network " << network;
  ownsNetwork = true;
  ForgetImages();
  ASSERT_NO_FATAL_FAILURE(ShareMountsWithPropagation());
  if (!cached.empty()) {
    RecordProperty("images_in_use_elsewhere", std::to_string(cached.size()));
  }

  login = ClientConfig(cfg.kiv.registryPassword); // the facade's clean-up `down` uses it too
  std::unique_ptr<engine::EngineInterface> backend;
  std::unique_ptr<engine::Engine> facade;
  if (through == Through::facade) {
    backend = engine::LoadDocker(cfg, text::CompareVersions);
    ASSERT_TRUE(backend) << kiv::testing::CapturedText();
    facade = std::make_unique<engine::Engine>(cfg, backend.get(),
                                              std::make_unique<engine::DockerConf>());
    ASSERT_TRUE(facade->PullAllImages(global->GetAllImages())) << kiv::testing::CapturedText();
    up = true;
    ASSERT_TRUE(facade->Start()) << kiv::testing::CapturedText();
  } else {
    auto r = Compose(login, {"up", "-d"});
    up = true;
    ASSERT_TRUE(r.Ok()) << Output(r);
  }

  const Mapping &services = At(compose, {"services"})->AsMap();
  json containers = Inspect("container", Containers());
  ASSERT_TRUE(containers.is_array());

  std::map<std::string, int> replicas;
  std::set<std::string> mountedVolumes; // named volumes some service mounts
  for (const json &c : containers) {
    const json &labels = c["Config"]["Labels"];
    std::string service = labels.value("com.docker.compose.service", "");
    std::string where = c.value("Name", "") + " (" + service + ")";
    const Value *file = services.Find(service);
    if (file == nullptr) {
      ADD_FAILURE() << where << " is not a service of the file";
      continue;
    }
    ++replicas[service];
    EXPECT_TRUE(c["State"].value("Running", false)) << where << ": " << c["State"].dump();
    EXPECT_FALSE(c["State"].value("Restarting", true)) << where;

    // The image named in the file, a stand-in pulled from the registry.
    std::string image = Scalar(*file->AsMap().Find("image"));
    EXPECT_EQ(c["Config"].value("Image", ""), image) << where;
    json pulled = Inspect("image", {c.value("Image", "")});
    ASSERT_EQ(pulled.size(), 1u);
    EXPECT_EQ(pulled[0]["Config"]["Labels"].value("io.kiv-sandbox.reference", ""),
              image.substr(cfg.kiv.registry.size() + 1))
        << where;
    bool fromRegistry = false;
    for (const json &digest : pulled[0]["RepoDigests"]) {
      fromRegistry |=
          digest.get<std::string>().rfind(image.substr(0, image.find(':')) + "@", 0) == 0;
    }
    EXPECT_TRUE(fromRegistry) << where << ": " << pulled[0]["RepoDigests"].dump();

    // Exactly the station labels the file names.
    std::map<std::string, std::string> want, got;
    if (const Value *l = file->AsMap().Find("labels")) {
      for (const auto &[key, value] : l->AsMap()) {
        want[key] = Scalar(value);
      }
    }
    for (const auto &[key, value] : labels.items()) {
      if (key.rfind("norvane.kiv.", 0) == 0) {
        got[key] = value.get<std::string>();
      }
    }
    EXPECT_EQ(got, want) << where;
    EXPECT_EQ(got["norvane.kiv.part-of"], tag) << where;

    const Value *user = file->AsMap().Find("user");
    EXPECT_EQ(c["Config"].value("User", "?"), user ? Scalar(*user) : "") << where;

    // Volumes: named ones are the project's, host directories lie in the installation path.
    std::map<std::string, std::string> mounts; // destination -> volume name or host path
    for (const json &m : c["Mounts"]) {
      std::string type = m.value("Type", "");
      std::string source = type == "volume" ? m.value("Name", "") : m.value("Source", "");
      mounts[CollapseSlashes(m.value("Destination", ""))] = type + ":" + source;
    }
    std::map<std::string, std::string> wantMounts;
    if (const Value *vs = file->AsMap().Find("volumes")) {
      for (const Value &v : vs->AsList()) {
        std::string spec = Substitute(Scalar(v), env);
        auto first = spec.find(':');
        auto second = spec.find(':', first + 1);
        std::string source = spec.substr(0, first);
        std::string target = CollapseSlashes(spec.substr(first + 1, second - first - 1));
        if (source.find('/') == std::string::npos) {
          mountedVolumes.insert(source);
          wantMounts[target] = "volume:" + project + "_" + source;
        } else {
          wantMounts[target] = "bind:" + source;
          if (source != "/var/run/docker.sock" && source != "/run/podman/podman.sock") {
            EXPECT_EQ(source.rfind(dir.path().string() + "/", 0), 0u)
                << where << " mounts " << source << " outside the temporary directory";
          }
        }
      }
    }
    EXPECT_EQ(mounts, wantMounts) << where;

    // The station network only.
    std::vector<std::string> nets;
    for (const auto &[name, unused] : c["NetworkSettings"]["Networks"].items()) {
      nets.push_back(name);
    }
    EXPECT_EQ(nets, std::vector<std::string>{network}) << where;
    if (const Value *address = At(*file, {"networks", network.c_str(), "ipv4_address"})) {
      std::string ip = Substitute(Scalar(*address), env);
      EXPECT_EQ(c["NetworkSettings"]["Networks"][network].value("IPAddress", ""), ip) << where;
    }
  }
  std::map<std::string, int> wantReplicas;
  for (const auto &[name, service] : services) {
    const Value *n = At(service, {"deploy", "replicas"});
    wantReplicas[name] = n ? static_cast<int>(n->AsInt()) : 1;
  }
  EXPECT_EQ(replicas, wantReplicas);

  // The file's volumes that a service mounts, with their labels (compose creates no other).
  std::map<std::string, std::map<std::string, std::string>> volumes, wantVolumes;
  for (const json &v : Inspect("volume", Volumes())) {
    for (const auto &[key, value] : v["Labels"].items()) {
      if (key.rfind("norvane.kiv.", 0) == 0) {
        volumes[v.value("Name", "")][key] = value.get<std::string>();
      }
    }
  }
  for (const auto &[name, volume] : At(compose, {"volumes"})->AsMap()) {
    if (mountedVolumes.count(name) == 0) {
      continue;
    }
    for (const auto &[key, value] : At(volume, {"labels"})->AsMap()) {
      wantVolumes[project + "_" + name][key] = Scalar(value);
    }
  }
  EXPECT_EQ(volumes, wantVolumes);

  // The network as the file declares it.
  const Value *net = At(compose, {"networks", network.c_str()});
  ASSERT_NE(net, nullptr);
  json inspected = Inspect("network", {network});
  ASSERT_EQ(inspected.size(), 1u);
  // Podman answers with field names of its own.
  const json &n = inspected[0];
  EXPECT_EQ(n.value(IsPodman() ? "driver" : "Driver", ""), Scalar(*At(*net, {"driver"})));
  const Value *ipv6 = At(*net, {"enable_ipv6"});
  ASSERT_NE(ipv6, nullptr);
  bool enabled = n.value(IsPodman() ? "ipv6_enabled" : "EnableIPv6", false);
  if (IsPodman() && enabled && ipv6->IsText() && ipv6->AsText() == "false") {
    // podman-compose 1.3 tests the text "false" for truth and enables IPv6: the tool's fault,
    // tolerated for exactly this spelling and shown in the test report.
    RecordProperty("podman_compose_enables_ipv6_for_text_false", "true");
  } else {
    EXPECT_EQ(enabled ? "true" : "false", Scalar(*ipv6));
  }
  if (const Value *pools = At(*net, {"ipam", "config"})) {
    const Value &pool = pools->AsList().at(0);
    std::string subnet = Scalar(*At(pool, {"subnet"}));
    std::string range = Scalar(*At(pool, {"ip_range"}));
    const json &config = IsPodman() ? n["subnets"] : n["IPAM"]["Config"];
    bool found = false;
    for (const json &p : config) {
      if (p.value(IsPodman() ? "subnet" : "Subnet", "") != subnet) {
        continue;
      }
      found = true;
      if (IsPodman()) {
        // Podman keeps the range as its first and last address.
        EXPECT_TRUE(InSubnet(p["lease_range"].value("start_ip", "0.0.0.0"), range)) << p.dump();
        EXPECT_TRUE(InSubnet(p["lease_range"].value("end_ip", "0.0.0.0"), range)) << p.dump();
      } else {
        EXPECT_EQ(p.value("IPRange", ""), range);
      }
    }
    EXPECT_TRUE(found) << config.dump();
  }

  if (GetParam().isPublic) {
    // The resolver's fixed address lies in the station subnet, outside the dynamic range.
    const Value *pool = At(*net, {"ipam", "config"});
    const Value *pdnsName = At(compose, {"services", "pdns", "container_name"});
    ASSERT_TRUE(pool != nullptr && pdnsName != nullptr);
    std::string subnet = Scalar(*At(pool->AsList().at(0), {"subnet"}));
    std::string range = Scalar(*At(pool->AsList().at(0), {"ip_range"}));
    json pdns = Inspect("container", {Substitute(Scalar(*pdnsName), env)});
    ASSERT_EQ(pdns.size(), 1u);
    std::string ip = pdns[0]["NetworkSettings"]["Networks"][network].value("IPAddress", "");
    EXPECT_EQ(ip, env["KIV_DNS_IP"]);
    EXPECT_TRUE(InSubnet(ip, subnet)) << ip << " outside " << subnet;
    EXPECT_FALSE(InSubnet(ip, range)) << ip << " inside " << range;
  }

  if (through == Through::facade) {
    EXPECT_TRUE(facade->Stop()) << kiv::testing::CapturedText();
    up = false;
  } else {
    Down();
  }
  EXPECT_TRUE(Containers().empty());
  EXPECT_TRUE(Volumes().empty());
  EXPECT_FALSE(NetworkExists());
}

// The compose file's checks and the facade's pulls, start and stop share one station on Docker
// (a station's pulls, start and stop take a quarter of a minute each time).
TEST_P(StationUpSandboxTest,
       EngineFacadePullsAndStartsEveryServiceAsTheFileNamesItAndStopRemovesIt) {
  UpInspectDown(Through::facade);
}

// The Podman station through `podman compose`, with podman-compose as its provider.
class StationUpPodmanSandboxTest : public StationUpSandboxTest {};

TEST_P(StationUpPodmanSandboxTest, ComposeUpRunsEveryServiceAsTheFileNamesItAndDownRemovesIt) {
  UpInspectDown(Through::compose);
}

// The CA update after start, on the stand-in images: their update commands log each run (tool,
// user) inside the container.
TEST_P(StationUpSandboxTest, CaUpdateRunsOnlyInTheContainersThatAskForIt) {
  cfg.Debug = true; // brings the tools container along
  kiv::testing::WriteFile(dir / "cas" / "extra.crt", "read by no stand-in\n");
  cfg.Values.push_back("global.caDirectory=" + (dir / "cas").string());
  ASSERT_NO_FATAL_FAILURE(Render(true));
  ASSERT_TRUE(Containers().empty()) << "the sandbox already runs a station labelled " << tag;
  ASSERT_FALSE(NetworkExists()) << "the sandbox already has the network " << network;
  ownsNetwork = true;
  ASSERT_NO_FATAL_FAILURE(ShareMountsWithPropagation());
  login = ClientConfig(cfg.kiv.registryPassword);
  auto r = Compose(login, {"up", "-d"});
  up = true;
  ASSERT_TRUE(r.Ok()) << Output(r);

  auto backend = engine::LoadDocker(cfg, text::CompareVersions);
  ASSERT_TRUE(backend) << kiv::testing::CapturedText();
  engine::Engine facade(cfg, backend.get(), std::make_unique<engine::DockerConf>());
  global->UseRunningContainersQuery(kiv::cmd::EngineRunningContainers(&facade));

  // container name -> service, and what each container's update commands logged
  std::map<std::string, std::string> serviceOf;
  for (const json &c : Inspect("container", Containers())) {
    serviceOf[c.value("Name", "").substr(1)] =
        c["Config"]["Labels"].value("com.docker.compose.service", "");
  }
  auto runs = [&]() {
    std::map<std::string, std::string> out; // service -> logged lines of both tools
    for (const auto &[container, service] : serviceOf) {
      for (const char *tool : {"update-ca-certificates", "update-ca-trust"}) {
        auto cat = Docker(
            {"exec", container, "cat", std::string("/var/lib/kiv-stand-in/") + tool + ".log"});
        if (cat.Ok()) {
          out[service] += cat.output;
        }
      }
    }
    return out;
  };
  const std::string debian = "update-ca-certificates uid=0 args=\n";
  const std::string rocky = "update-ca-trust uid=0 args=\n";
  std::map<std::string, std::string> want;
  std::map<std::string, std::string> folders; // service -> where the CA folder is mounted
  if (!GetParam().isPublic) {
    want = {{"ccagent", debian}, {"fpm", debian}, {"tools", debian}, {"resultbroker", rocky}};
    for (const char *service : {"ccagent", "fpm", "tools", "optunnel", "webdriver"}) {
      folders[service] = "/usr/local/share/ca-certificates";
    }
    folders["resultbroker"] = "/etc/pki/ca-trust/source/anchors";
  }

  EXPECT_TRUE(global->RunUpdateContainerCaCerts()) << kiv::testing::CapturedText();
  EXPECT_EQ(runs(), want);
  std::map<std::string, std::string> mounted;
  for (const json &c : Inspect("container", Containers())) {
    for (const json &m : c["Mounts"]) {
      if (m.value("Source", "") == (dir / "cas").string()) {
        mounted[c["Config"]["Labels"].value("com.docker.compose.service", "")] =
            m.value("Destination", "");
      }
    }
  }
  EXPECT_EQ(mounted, folders);
  if (GetParam().isPublic) {
    return;
  }

  // One container whose update command fails: the others are still updated, the result is false.
  std::string fpm;
  for (const auto &[container, service] : serviceOf) {
    fpm = service == "fpm" ? container : fpm;
  }
  ASSERT_FALSE(fpm.empty());
  ASSERT_TRUE(Docker({"exec", "-u", "0", fpm, "rm", "/usr/sbin/update-ca-certificates"}).Ok());
  kiv::testing::InstallCapturingLogger();
  EXPECT_FALSE(global->RunUpdateContainerCaCerts());
  for (auto &[service, lines] : want) {
    lines += service == "fpm" ? "" : lines;
  }
  EXPECT_EQ(runs(), want);
  bool reported = false;
  for (const auto &line : kiv::log::Get().Captured()) {
    reported |= line.rfind("ERROR\tfailed updating CA files in " + fpm + ": exit status ", 0) == 0;
  }
  EXPECT_TRUE(reported) << kiv::testing::CapturedText();
}

INSTANTIATE_TEST_SUITE_P(DefaultStations, StationUpSandboxTest,
                         ::testing::Values(StationCase{"tovo", "docker", false},
                                           StationCase{"public", "docker", true}),
                         [](const ::testing::TestParamInfo<StationCase> &param) {
                           return std::string(param.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(DefaultStations, StationUpPodmanSandboxTest,
                         ::testing::Values(StationCase{"tovo", "podman", false}),
                         [](const ::testing::TestParamInfo<StationCase> &param) {
                           return std::string(param.param.name);
                         });

} // namespace
} // namespace kiv::compose
