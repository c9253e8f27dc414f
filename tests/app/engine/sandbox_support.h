#pragma once

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/config/configuration.h"
#include "app/host/process_runner.h"

namespace kiv::engine::sandbox {

/// A name of this test process's own for an engine object, so that runs of other checkouts on
/// the same sandbox never meet it.
inline std::string Unique(const std::string &what) {
  return "kiv-engine-test-" + what + "-" + std::to_string(::getpid());
}

/// The registry login of the development deployment, which the sandbox registry serves.
struct RegistryLogin {
  std::string registry, username, password;
};

inline RegistryLogin DeploymentLogin() {
  YAML::Node kiv =
      YAML::LoadFile(std::string(KIV_SOURCE_DIR) + "/deploy/development/config/kiv.yaml");
  return {kiv["registry"].as<std::string>(), kiv["registryUsername"].as<std::string>(),
          kiv["registryPassword"].as<std::string>()};
}

/// A configuration for the sandbox: its registry and login, station labels of its own.
inline config::Configuration SandboxConfig(const std::string &tag) {
  config::Configuration cfg;
  auto login = DeploymentLogin();
  cfg.type.engine = "docker";
  cfg.kiv.registry = login.registry;
  cfg.kiv.registryUsername = login.username;
  cfg.kiv.registryPassword = login.password;
  cfg.application.partOfTag = tag;
  cfg.application.networkName = tag;
  return cfg;
}

/// Runs the engine's own command-line client (the one matching the sandbox engine).
inline host::ProcessResult DockerCli(std::vector<std::string> args,
                                     const std::vector<std::string> &env = {}) {
  host::ProcessRequest request;
  request.argv = {"env"};
  request.argv.insert(request.argv.end(), env.begin(), env.end());
  request.argv.push_back("/usr/bin/docker");
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.deadline = std::chrono::minutes(5);
  return host::SystemProcessRunner().Run(request);
}

/// Puts the sandbox's host-tool shims (systemctl) first on PATH.
inline void UseSandboxShims() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (path.find("/run/kiv-sandbox/bin") == std::string::npos) {
    ::setenv("PATH", ("/run/kiv-sandbox/bin:" + path).c_str(), 1);
  }
}

/// Reference of the i-th test image in the sandbox registry.
inline std::string TestImage(int i) {
  return DeploymentLogin().registry + "/kiv-engine-test/img" + std::to_string(i) + ":1";
}

/// Makes `count` distinct test images (the sandbox base with a label of their own) present in the
/// sandbox registry; false with the reason when that cannot be done.
inline bool EnsureTestImages(int count, std::string *why) {
  auto base = DockerCli({"images", "--format", "{{.Repository}}:{{.Tag}}", "kiv-sandbox/base"});
  std::string baseRef = base.output.substr(0, base.output.find('\n'));
  if (!base.Ok() || baseRef.empty()) {
    *why = "no sandbox base image: " + base.output + base.errorOutput;
    return false;
  }
  auto login = DeploymentLogin();
  host::ProcessRequest in;
  in.argv = {"sh",
             "-c",
             "printf '%s' \"$1\" | env DOCKER_CONFIG=/run/kiv-sandbox/engine-test-docker-config "
             "/usr/bin/docker login -u \"$2\" --password-stdin \"$3\"",
             "login",
             login.password,
             login.username,
             login.registry};
  in.deadline = std::chrono::minutes(1);
  auto logged = host::SystemProcessRunner().Run(in);
  if (!logged.Ok()) {
    *why = "login: " + logged.output + logged.errorOutput;
    return false;
  }
  for (int i = 0; i < count; ++i) {
    std::string ref = TestImage(i);
    host::ProcessRequest build;
    build.argv = {"sh",
                  "-c",
                  "printf 'FROM %s\\nLABEL io.kiv-engine-test.index=\"%s\"\\n' \"$1\" \"$2\" | "
                  "DOCKER_BUILDKIT=0 /usr/bin/docker build -q -t \"$3\" - >/dev/null && "
                  "env DOCKER_CONFIG=/run/kiv-sandbox/engine-test-docker-config /usr/bin/docker "
                  "push -q \"$3\" >/dev/null",
                  "build",
                  baseRef,
                  std::to_string(i),
                  ref};
    build.deadline = std::chrono::minutes(2);
    auto r = host::SystemProcessRunner().Run(build);
    if (!r.Ok()) {
      *why = "build/push " + ref + ": " + r.output + r.errorOutput;
      return false;
    }
  }
  return true;
}

/// Removes local copies of images (ignoring the ones that are not there).
inline void RemoveLocalImages(const std::vector<std::string> &refs) {
  std::vector<std::string> args = {"rmi", "-f"};
  args.insert(args.end(), refs.begin(), refs.end());
  DockerCli(args);
}

} // namespace kiv::engine::sandbox
