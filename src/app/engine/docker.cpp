/*
 * Drives a Docker host: it sends requests to the daemon's API through DockerApi and runs docker
 * compose and systemctl as child processes. A listing builds an ApiRequest, sends it under the
 * caller's Context, parses the body, checks its shape and returns names with a flag that tells an
 * empty list from a failed read. Containers and volumes are narrowed by labelFilters, while images
 * are listed without a filter. Names flow from GetContainers into ContainerPath, which adapts them
 * for request paths. LoadDocker builds the client from the environment and hands back the finished
 * engine. PullImage leaves its error text to the caller rather than logging it.
 */
#include "app/engine/docker.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/config/versions.h"
#include "app/engine/docker_client_options.h"
#include "app/engine/docker_http_client.h"
#include "app/engine/image_reference.h"
#include "app/engine/pull_stream.h"
#include "app/engine/registry_auth.h"
#include "app/log/logger.h"

namespace kiv::engine {
namespace {

using nlohmann::json;

// Parses with exceptions switched off, so bad JSON comes back as a discarded value instead of a
// throw. The reason is written only in that case; otherwise the caller's text stays as it was,
// which lets callers start with the request's own error.
json ParseBody(const ApiResponse &r, std::string *why) {
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded()) {
    *why = "cannot read the daemon's answer";
  }
  return j;
}

// The engine lists names with a leading "/", but its request paths take the bare name: with the
// slash the daemon only answers with a redirect and does nothing.
std::string ContainerPath(const std::string &name, const std::string &action = "") {
  // Drops one leading slash and accepts a bare name as well: "/web" and "web" with the action
  // "/stop" both give "/containers/web/stop".
  std::string bare = name.starts_with('/') ? name.substr(1) : name;
  return "/containers/" + bare + action;
}

// Puts standard output first and standard error after it, so the order in which the tool mixed the
// two is not kept.
std::string Together(const config::ProcessResult &r) {
  return r.output + r.errorOutput;
}

// Prefers the runner's own error and falls back to the exit status, so a tool that ran and ended
// with 1 is reported as "exit status 1".
std::string FailureOf(const config::ProcessResult &r) {
  return r.error.empty() ? std::string("exit status ") + std::to_string(r.exitStatus) : r.error;
}

} // namespace

Docker::Docker(const config::Configuration &cfg, std::shared_ptr<DockerApi> api,
               VersionComparer compare)
    : cfg_(cfg), api_(std::move(api)), compare_(std::move(compare)) {}

// Builds the JSON that the API expects in its "filters" parameter. With the part-of tag "a" and
// the extra label "b" it is {"label":{"b":true,"norvane.kiv.part-of=a":true}}, and the engine
// returns only objects that carry both labels.
std::string Docker::labelFilters(const std::string &extraTag) const {
  json labels = json::object();
  labels["norvane.kiv.part-of=" + cfg_.application.partOfTag] = true;
  if (!extraTag.empty()) {
    labels[extraTag] = true;
  }
  return json{{"label", labels}}.dump();
}

// Runs a program under the time left in the context. A null context, or one without a deadline,
// leaves the request's deadline at its default. The time left is measured once, before the program
// starts.
config::ProcessResult Docker::runTool(const Context *ctx, std::vector<std::string> argv,
                                      const std::string &workingDirectory) {
  config::ProcessRequest request;
  request.argv = std::move(argv);
  request.workingDirectory = workingDirectory;
  if (ctx) {
    if (auto left = ctx->Remaining()) {
      // A zero deadline would mean "no limit": an ended context still gets the shortest one.
      request.deadline = left->count() > 0 ? *left : std::chrono::milliseconds(1);
    }
  }
  return config::GetProcessRunner().Run(request);
}

// The compose check runs only when the versions pass, so a daemon that cannot be reached is
// reported without starting the compose plugin.
bool Docker::Check() {
  return checkDockerVersion() && checkDockerCompose();
}

// Fills in the versions that the daemon reports for its components. A component missing from the
// report leaves its string untouched and the result is still true, so callers pass in empty
// strings and must expect to get them back empty.
bool Docker::readVersions(const Context &ctx, std::string &engineVersion,
                          std::string &containerdVersion) {
  auto &log = log::Get();
  ApiRequest req;
  req.path = "/version";
  auto r = api_->Do(ctx, req);
  // Three failures share this text: the request's error, ParseBody's reason when the body is no
  // JSON, and the generic wording below when the JSON is valid but no object.
  std::string why = r.error;
  json report;
  if (r.ok) {
    report = ParseBody(r, &why);
  }
  if (!r.ok || report.is_discarded() || !report.is_object()) {
    log.Error("cannot connect to the docker API and read the version: %s",
              why.empty() ? std::string("unexpected version report") : why);
    return false;
  }
  if (report.contains("Components") && report["Components"].is_array()) {
    for (const auto &c : report["Components"]) {
      // Presence and type are tested before each read: the const subscript operator must not be
      // used with a missing key, and get<std::string>() throws on another type. An odd entry is
      // skipped and the rest are still read.
      if (!c.is_object() || !c.contains("Name") || !c["Name"].is_string() ||
          !c.contains("Version") || !c["Version"].is_string()) {
        continue;
      }
      auto name = c["Name"].get<std::string>();
      if (name == "Engine") {
        engineVersion = c["Version"].get<std::string>();
      } else if (name == "containerd") {
        containerdVersion = c["Version"].get<std::string>();
      }
    }
  }
  return true;
}

bool Docker::checkDockerVersion() {
  std::string engineVersion;
  std::string containerdVersion;
  // Uses a context of its own with ten seconds, because Check takes none; a daemon that hangs
  // cannot block the check for longer than that.
  if (!readVersions(Context::WithTimeout(std::chrono::seconds(10)), engineVersion,
                    containerdVersion)) {
    return false;
  }
  // The configured versions must be present by now, since the pointer is followed without a test.
  // The comparisons run in the order written and stop at the first that fails, so later components
  // are not compared then.
  const auto &v = *cfg_.docker.versions;
  return compare_(v.api, api_->ClientVersion(), "docker client") &&
         compare_(v.engine, engineVersion, "docker engine") &&
         compare_(v.containerd, containerdVersion, "containerd");
}

// The result has three states: true or false once the engine's version is known, and nothing when
// it could not be read or parsed. Callers must not take nothing for false.
std::optional<bool> Docker::GivesIpv6Subnets(const Context &ctx) {
  std::string engineVersion;
  std::string containerdVersion;
  if (!readVersions(ctx, engineVersion, containerdVersion)) {
    return std::nullopt;
  }
  config::Version local;
  config::Version first;
  std::string reason;
  if (!config::ParseVersion(engineVersion, &local, &reason)) {
    log::Get().Error("cannot read the docker engine version %s: %s", engineVersion, reason);
    return std::nullopt;
  }
  // Engines before 27.0 have no IPv6 pool of their own: without one in the daemon's
  // default-address-pools they refuse such a network ("could not find an available,
  // non-overlapping IPv6 address pool"); from 27.0 on they take a unique local prefix.
  config::ParseVersion("27.0.0", &first, &reason);
  // The bound is inclusive: 27.0.0 itself counts as giving subnets, while 26.1.0 does not.
  bool gives = config::CompareVersion(local, first) >= 0;
  log::Get().Debug("docker engine %s %s IPv6 subnets of its own", engineVersion,
                   gives ? "gives" : "gives no");
  return gives;
}

bool Docker::checkDockerCompose() {
  auto &log = log::Get();
  // Each question starts the compose plugin, a program that takes about half a second to answer
  // on a small host: both are asked at the same time, and judged in their order.
  config::ProcessRequest plugin;
  // Without a subcommand the plugin only prints its help, so this run tells whether it is
  // installed at all and changes nothing.
  plugin.argv = {"docker", "compose"};
  config::ProcessRequest versionOnly;
  versionOnly.argv = {"docker", "compose", "version", "--short"};
  // The answers are read by position: index 0 belongs to the plugin question and index 1 to the
  // version question. Keep both in step when adding a request.
  auto answers = config::GetProcessRunner().RunAll({plugin, versionOnly});
  if (!answers[0].Ok()) {
    log.Error("docker compose plugin is not installed: %s", FailureOf(answers[0]));
    return false;
  }
  const config::ProcessResult &version = answers[1];
  if (!version.Ok()) {
    log.Error("cannot check the docker compose version: %s", FailureOf(version));
    return false;
  }
  std::string local = version.output;
  // The tool ends its answer with a line break, which would otherwise become part of the version:
  // "2.24.5\r\n" is compared as "2.24.5".
  while (!local.empty() && (local.back() == '\n' || local.back() == '\r')) {
    local.pop_back();
  }
  return compare_(cfg_.docker.versions->compose, local, "docker compose");
}

bool Docker::DeleteImage(const Context &ctx, const std::string &image) {
  log::Get().Debug("deleting image %s", image);
  ApiRequest req;
  req.method = "DELETE";
  req.path = "/images/" + image;
  // With force the engine also removes an image that carries further tags or is used by a stopped
  // container.
  req.query = {{"force", "1"}};
  auto r = api_->Do(ctx, req);
  if (!r.ok) {
    log::Get().Error("cannot delete image %s: %s", image, r.error);
    return false;
  }
  return true;
}

bool Docker::DeleteVolume(const Context &ctx, const std::string &volume) {
  log::Get().Debug("deleting volume %s", volume);
  ApiRequest req;
  req.method = "DELETE";
  req.path = "/volumes/" + volume;
  req.query = {{"force", "1"}};
  auto r = api_->Do(ctx, req);
  if (!r.ok) {
    log::Get().Error("cannot delete volume %s: %s", volume, r.error);
    return false;
  }
  return true;
}

// Lists the containers that carry the part-of label and, if given, the extra one. Without `all`
// the engine leaves out stopped containers.
NameList Docker::GetContainers(const Context &ctx, const std::string &extraTag, bool all) {
  ApiRequest req;
  req.path = "/containers/json";
  if (all) {
    req.query.emplace_back("all", "1");
  }
  req.query.emplace_back("filters", labelFilters(extraTag));
  auto r = api_->Do(ctx, req);
  std::string why = r.error;
  json list;
  if (r.ok) {
    list = ParseBody(r, &why);
  }
  // This one test covers a failed request, whose list is still null, a body that is no JSON, and
  // JSON of another shape.
  if (!r.ok || !list.is_array()) {
    log::Get().Error("cannot get list of containers: %s", why.empty() ? "unexpected answer" : why);
    return {};
  }
  // The second member marks the list as read, so a station without containers returns no names and
  // true. disableRestartPolicy relies on the flag to stop after a failed read.
  NameList out{{}, true};
  for (const auto &c : list) {
    // Takes the first name of each container and keeps its leading slash; ContainerPath removes it
    // when the name is used in a request.
    if (c.is_object() && c.contains("Names") && c["Names"].is_array() && !c["Names"].empty() &&
        c["Names"][0].is_string()) {
      out.names.push_back(c["Names"][0].get<std::string>());
    }
  }
  return out;
}

NameList Docker::GetImages(const Context &ctx) {
  ApiRequest req;
  req.path = "/images/json";
  auto r = api_->Do(ctx, req);
  std::string why = r.error;
  json list;
  if (r.ok) {
    list = ParseBody(r, &why);
  }
  if (!r.ok || !list.is_array()) {
    log::Get().Error("cannot get list of images: %s", why.empty() ? "unexpected answer" : why);
    return {};
  }
  NameList out{{}, true};
  for (const auto &image : list) {
    // An image without an array of tags adds nothing to the list and does not make the read fail.
    if (!image.is_object() || !image.contains("RepoTags") || !image["RepoTags"].is_array()) {
      continue;
    }
    // Names are collected per tag, not per image: an image tagged "app:1" and "app:2" adds two
    // entries.
    for (const auto &tag : image["RepoTags"]) {
      // Older API versions list an untagged image as "<none>:<none>".
      if (tag.is_string() && tag.get<std::string>() != "<none>:<none>") {
        out.names.push_back(tag.get<std::string>());
      }
    }
  }
  return out;
}

NameList Docker::GetRunningContainers(const Context &ctx, const std::string &extraTag) {
  return GetContainers(ctx, extraTag, false);
}

NameList Docker::GetVolumes(const Context &ctx, const std::string &extraTag) {
  ApiRequest req;
  req.path = "/volumes";
  req.query = {{"filters", labelFilters(extraTag)}};
  auto r = api_->Do(ctx, req);
  std::string why = r.error;
  json answer;
  if (r.ok) {
    answer = ParseBody(r, &why);
  }
  if (!r.ok || !answer.is_object()) {
    log::Get().Error("cannot get list of volumes: %s", why.empty() ? "unexpected answer" : why);
    return {};
  }
  NameList out{{}, true};
  // The array sits inside an object here. If it is null or missing, the result is a successful
  // list without names.
  if (answer.contains("Volumes") && answer["Volumes"].is_array()) {
    for (const auto &v : answer["Volumes"]) {
      if (v.is_object() && v.contains("Name") && v["Name"].is_string()) {
        out.names.push_back(v["Name"].get<std::string>());
      }
    }
  }
  return out;
}

bool Docker::KillContainer(const Context &ctx, const std::string &container) {
  // A forced kill marks the run as failed on purpose.
  log::Get().Error("killing container %s", container);
  ApiRequest req;
  req.method = "POST";
  req.path = ContainerPath(container, "/kill");
  // SIGKILL gives the process no chance to shut down by itself; StopContainer is the gentle way.
  req.query = {{"signal", "KILL"}};
  auto r = api_->Do(ctx, req);
  if (!r.ok) {
    log::Get().Error("cannot kill container %s: %s", container, r.error);
    return false;
  }
  return true;
}

// Returns the error text of a failed pull and does not log it. Docker sends its status before the
// pull is done and reports later failures inside the stream, so after a good status the reader
// still has the last word.
std::optional<std::string> Docker::PullImage(const Context &ctx, const std::string &image) {
  auto ref = SplitImageReference(image);
  PullStreamReader reader;
  ApiRequest req;
  req.method = "POST";
  req.path = "/images/create";
  // Name and tag go as separate parameters, since the engine fetches all tags of a repository when
  // it is given none.
  req.query = {{"fromImage", ref.name}, {"tag", ref.tag}};
  req.headers = {{"X-Registry-Auth",
                  RegistryAuthHeader(cfg_.kiv.registryUsername, cfg_.kiv.registryPassword)}};
  // The callback holds a reference to the reader, which must therefore live until Do has returned.
  req.onData = [&reader](std::string_view piece) { reader.Feed(piece); };
  auto r = api_->Do(ctx, req);
  if (!r.ok) {
    return r.error;
  }
  return reader.Finish();
}

// Best effort: a failure is logged at info level and not reported to the caller.
void Docker::RemoveContainer(const Context &ctx, const std::string &container) {
  log::Get().Info("removing container %s", container);
  ApiRequest req;
  req.method = "DELETE";
  req.path = ContainerPath(container);
  // "v" also removes the container's anonymous volumes, and "force" kills it first if it is still
  // running.
  req.query = {{"v", "1"}, {"force", "1"}};
  auto r = api_->Do(ctx, req);
  if (!r.ok) {
    log::Get().Info("cannot remove container %s: %s", container, r.error);
  }
}

// Looks the network up before deleting it, so that one that does not exist counts as success and a
// repeated call does no harm.
bool Docker::RemoveNetwork(const Context &ctx, const std::string &network) {
  ApiRequest list;
  list.path = "/networks";
  // For a network "net" the filter is {"name":{"net":true}}.
  list.query = {{"filters", json{{"name", json{{network, true}}}}.dump()}};
  auto r = api_->Do(ctx, list);
  std::string why = r.error;
  json networks;
  if (r.ok) {
    networks = ParseBody(r, &why);
  }
  if (!r.ok || !networks.is_array()) {
    log::Get().Error("cannot list networks: %s", why.empty() ? "unexpected answer" : why);
    return false;
  }
  // The engine's name filter also matches names that merely contain the text; only a network
  // of exactly this name is ours to remove.
  bool present = false;
  for (const auto &n : networks) {
    // The exact comparison keeps "net_old" from passing for "net" when the filter returns both.
    if (n.is_object() && n.contains("Name") && n["Name"].is_string() &&
        n["Name"].get<std::string>() == network) {
      present = true;
    }
  }
  if (!present) {
    return true;
  }
  ApiRequest remove;
  remove.method = "DELETE";
  remove.path = "/networks/" + network;
  auto d = api_->Do(ctx, remove);
  if (!d.ok) {
    log::Get().Warn("cannot remove network %s: %s", network, d.error);
    return false;
  }
  return true;
}

// systemd has to reread its unit files before the restart, or the daemon would come up with the
// old settings. If the reload fails, Docker is not restarted.
bool Docker::Restart(const Context &ctx) {
  auto &log = log::Get();
  log.Debug("reloading systemctl");
  auto reload = runTool(&ctx, {"systemctl", "daemon-reload"}, "");
  if (!reload.Ok()) {
    log.Error("failed reloading systemctl: %s\n%s", FailureOf(reload), Together(reload));
    return false;
  }
  log.Debug("restarting docker engine");
  auto restart = runTool(&ctx, {"systemctl", "restart", "docker"}, "");
  if (!restart.Ok()) {
    log.Error("failed restarting docker: %s\n%s", FailureOf(restart), Together(restart));
    return false;
  }
  return true;
}

// Sets the policy "no" on the station's containers, stopped ones included, so the daemon does not
// bring them back by itself. One container's failure is logged and the loop goes on with the next.
void Docker::disableRestartPolicy(const Context &ctx) {
  auto containers = GetContainers(ctx, "", true);
  if (!containers.ok) {
    return;
  }
  for (const auto &name : containers.names) {
    log::Get().Debug("disabling restart policy for container %s", name);
    ApiRequest req;
    req.method = "POST";
    req.path = ContainerPath(name, "/update");
    req.body = json{{"RestartPolicy", {{"Name", "no"}, {"MaximumRetryCount", 0}}}}.dump();
    auto r = api_->Do(ctx, req);
    if (!r.ok) {
      log::Get().Warn("cannot disable restart policy for container %s: %s", name, r.error);
    }
  }
}

// Policies are changed first, while the containers still exist; the result of that step does not
// affect the return value. The "-v" also deletes the volumes declared in the compose file, so
// their data is gone afterwards.
bool Docker::RunComposeDown(const Context &ctx) {
  disableRestartPolicy(ctx);
  auto &log = log::Get();
  log.Debug("stopping docker compose");
  // Compose looks for its file in the working directory, so the command depends on the
  // installation path.
  auto r = runTool(&ctx, {"docker", "compose", "down", "-v"}, cfg_.application.installationPath);
  if (r.Ok()) {
    return true;
  }
  log.Warn("docker compose down failed: %s", FailureOf(r));
  log.Warn("docker compose output: %s", Together(r));
  return false;
}

bool Docker::RunComposeUp(const Context &ctx) {
  auto &log = log::Get();
  log.Debug("starting docker compose");
  // "-d" makes compose return after starting the containers, so success does not mean that the
  // services inside are ready.
  auto r = runTool(&ctx, {"docker", "compose", "up", "-d"}, cfg_.application.installationPath);
  if (r.Ok()) {
    return true;
  }
  log.Error("docker compose up failed: %s", FailureOf(r));
  log.Error("docker compose output: %s", Together(r));
  return false;
}

bool Docker::StopContainer(const Context &ctx, const std::string &container) {
  log::Get().Info("stopping container %s", container);
  ApiRequest req;
  req.method = "POST";
  req.path = ContainerPath(container, "/stop");
  // The engine sends the stop signal and kills the container after 30 seconds. A context with less
  // time left can end the request before that.
  req.query = {{"t", "30"}};
  auto r = api_->Do(ctx, req);
  if (!r.ok) {
    log::Get().Error("cannot stop container %s: %s", container, r.error);
    return false;
  }
  return true;
}

// The request stays open until the container is not running and returns at once if it already is
// not. The exit code in the answer is not read, so a container that ended with an error also gives
// true.
bool Docker::WaitForContainerToFinish(const Context &ctx, const std::string &container) {
  ApiRequest req;
  req.method = "POST";
  req.path = ContainerPath(container, "/wait");
  req.query = {{"condition", "not-running"}};
  auto r = api_->Do(ctx, req);
  // Tested before the general failure so that running out of time gets its own message.
  if (r.contextEnded) {
    log::Get().Error("timed out waiting for container %s to stop", container);
    return false;
  }
  if (!r.ok) {
    log::Get().Error("container %s did not stop: %s", container, r.error);
    return false;
  }
  log::Get().Debug("container %s is not running", container);
  return true;
}

std::unique_ptr<EngineInterface> LoadDocker(const config::Configuration &cfg,
                                            VersionComparer compare) {
  log::Get().Debug("loading docker engine");
  DockerClientOptions options;
  std::string reason;
  // Turns an unset variable into an empty string, because a std::string must not be built from a
  // null pointer. The options reader therefore cannot tell unset from empty.
  auto getenv = [](const char *name) {
    const char *v = std::getenv(name);
    return std::string(v ? v : "");
  };
  // Settings that cannot be read give a null pointer, which the caller has to check before using
  // the engine.
  if (!DockerClientOptionsFromEnv(getenv, &options, &reason)) {
    log::Get().Error("failed to create docker client: %s", reason);
    return nullptr;
  }
  return std::make_unique<Docker>(cfg, std::make_shared<DockerHttpClient>(options),
                                  std::move(compare));
}

} // namespace kiv::engine
