/*
 * Implements the engine interface for Docker on top of shared REST and tool helpers. Methods here
 * choose the path, query and log text; helpers such as CallApi, ListNames and RunComposeTool are
 * handed the finished request or command line. The same api_ object serves the requests, and
 * labelFilters decides which containers and volumes belong to the station. Some methods build on
 * others: RunComposeDown first changes restart policies through GetContainers, and RemoveNetwork
 * falls back on releaseStaleEndpoints before one retry. Work on images, such as pulling, saving,
 * loading and reading digests, returns an optional text or list instead of a bool.
 */
#include "app/engine/docker/backend.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/engine/diagnostics.h"
#include "app/engine/docker/client_options.h"
#include "app/engine/docker/http_client.h"
#include "app/engine/rest/calls.h"
#include "app/engine/rest/image_digests.h"
#include "app/engine/rest/image_reference.h"
#include "app/engine/rest/image_transfer.h"
#include "app/engine/rest/json.h"
#include "app/engine/rest/label_filters.h"
#include "app/engine/rest/pull_stream.h"
#include "app/engine/rest/registry_auth.h"
#include "app/engine/station_report.h"
#include "app/engine/tool_runs.h"
#include "app/log/logger.h"
#include "app/text/versions.h"

namespace kiv::engine {
namespace {

using nlohmann::json;

// The engine lists names with a leading "/", but its request paths take the bare name: with the
// slash the daemon only answers with a redirect and does nothing.
std::string ContainerPath(const std::string &name, const std::string &action = "") {
  // Removes a single leading slash if there is one, so names from GetContainers and bare names
  // both work: "/db" with "/wait" becomes "/containers/db/wait".
  std::string bare = name.starts_with('/') ? name.substr(1) : name;
  return "/containers/" + bare + action;
}

} // namespace

Docker::Docker(const config::Configuration &cfg, std::shared_ptr<EngineApi> api,
               VersionComparer compare)
    : cfg_(cfg), api_(std::move(api)), compare_(std::move(compare)) {}

// Gives container and volume listings the same idea of what belongs to the station: the configured
// part-of tag plus an optional extra label. The result goes into the "filters" query parameter as
// it is.
std::string Docker::labelFilters(const std::string &extraTag) const {
  return LabelFilterSet(StationLabels(cfg_.application.partOfTag, extraTag));
}

// Stops at the first failed check, so the compose tool is not started when the daemon's versions
// are missing or unsuitable.
bool Docker::Check() {
  return checkDockerVersion() && checkDockerCompose();
}

// Reads the versions of the engine and of containerd from one request. A true result means that
// the report was read, not that both were in it: a component that is not listed leaves its string
// as the caller passed it.
bool Docker::readVersions(const Context &ctx, std::string &engineVersion,
                          std::string &containerdVersion) {
  json report;
  if (!ReadReport(*api_, ctx, "/version",
                  "cannot connect to the docker API and read the version: %s", &report)) {
    return false;
  }
  // Member's pointer is tested before it is followed, so a report without a component list is
  // accepted and simply fills in nothing.
  if (const json *components = Member(report, "Components"); components && components->is_array()) {
    for (const auto &c : *components) {
      auto name = StringMember(c, "Name");
      if (name == "Engine") {
        engineVersion = StringMember(c, "Version");
      } else if (name == "containerd") {
        containerdVersion = StringMember(c, "Version");
      }
    }
  }
  return true;
}

bool Docker::checkDockerVersion() {
  std::string engineVersion;
  std::string containerdVersion;
  // Check has no context to pass on, so ten seconds are set here as the bound for a daemon that
  // does not answer.
  if (!readVersions(Context::WithTimeout(std::chrono::seconds(10)), engineVersion,
                    containerdVersion)) {
    return false;
  }
  // cfg_.docker.versions must be set before this runs. The client's API version is compared first,
  // then the engine, then containerd, and the first failure ends the chain.
  const auto &v = *cfg_.docker.versions;
  return compare_(v.api, api_->ClientVersion(), "docker client") &&
         compare_(v.engine, engineVersion, "docker engine") &&
         compare_(v.containerd, containerdVersion, "containerd");
}

// Nothing means that the version could not be read or parsed, which differs from a known engine
// without the feature. Callers have to handle the three cases apart.
std::optional<bool> Docker::GivesIpv6Subnets(const Context &ctx) {
  std::string engineVersion;
  std::string containerdVersion;
  if (!readVersions(ctx, engineVersion, containerdVersion)) {
    return std::nullopt;
  }
  text::Version local;
  text::Version first;
  std::string reason;
  if (!text::ParseVersion(engineVersion, &local, &reason)) {
    log::Get().Error("cannot read the docker engine version %s: %s", engineVersion, reason);
    return std::nullopt;
  }
  // Engines before 27.0 have no IPv6 pool of their own: without one in the daemon's
  // default-address-pools they refuse such a network ("could not find an available,
  // non-overlapping IPv6 address pool"); from 27.0 on they take a unique local prefix.
  text::ParseVersion("27.0.0", &first, &reason);
  // 27.0.0 itself is included: an engine 28.1.0 gives true and 26.1.0 gives false.
  bool gives = text::CompareVersion(local, first) >= 0;
  log::Get().Debug("docker engine %s %s IPv6 subnets of its own", engineVersion,
                   gives ? "gives" : "gives no");
  return gives;
}

bool Docker::checkDockerCompose() {
  return CheckComposeTool("docker", cfg_.docker.versions->compose, compare_);
}

bool Docker::DeleteImage(const Context &ctx, const std::string &image) {
  log::Get().Debug("deleting image %s", image);
  ApiRequest req;
  req.method = "DELETE";
  req.path = "/images/" + image;
  // Makes the engine remove the image even if it has other tags or a stopped container still
  // refers to it.
  req.query = {{"force", "1"}};
  return CallApi(*api_, ctx, req, log::Level::Error, "cannot delete image %s: %s", image);
}

bool Docker::DeleteVolume(const Context &ctx, const std::string &volume) {
  log::Get().Debug("deleting volume %s", volume);
  ApiRequest req;
  req.method = "DELETE";
  req.path = "/volumes/" + volume;
  req.query = {{"force", "1"}};
  return CallApi(*api_, ctx, req, log::Level::Error, "cannot delete volume %s: %s", volume);
}

// The names come back as the engine writes them, with the leading slash, and have to go through
// ContainerPath before they are used in a request.
NameList Docker::GetContainers(const Context &ctx, const std::string &extraTag, bool all) {
  ApiRequest req;
  req.path = "/containers/json";
  // The parameter is left out rather than sent as 0; the engine then lists running containers
  // only.
  if (all) {
    req.query.emplace_back("all", "1");
  }
  req.query.emplace_back("filters", labelFilters(extraTag));
  return ListNames(*api_, ctx, req, "containers", FromList(FirstNames));
}

// Reads the versions before the containers and gives up with an empty report if that fails, so the
// container listing is not requested then.
StationReport Docker::DescribeStation(const Context &ctx) {
  std::string engineVersion;
  std::string containerdVersion;
  if (!readVersions(ctx, engineVersion, containerdVersion)) {
    return {};
  }
  ApiRequest listing;
  listing.path = "/containers/json";
  // Stopped containers are included, and the empty extra tag leaves the part-of label as the sole
  // condition.
  listing.query = {{"all", "1"}, {"filters", labelFilters("")}};
  return ReadStationContainers(*api_, ctx, listing,
                               {{"engine", engineVersion},
                                {"api", api_->ClientVersion()},
                                {"containerd", containerdVersion}});
}

std::optional<std::string> Docker::EngineInfo(const Context &ctx, std::string *why) {
  return ReadEngineInfo(*api_, ctx, why);
}

// Needs two requests: the container's page says how its output is encoded, and only then can the
// log be read. If the page cannot be read, no log is requested and the reason is in `why`.
std::optional<std::string> Docker::ContainerLogTail(const Context &ctx,
                                                    const std::string &container, int lines,
                                                    std::string *why) {
  // Docker frames the output unless the container has a terminal, which its page tells.
  ApiRequest inspect;
  inspect.path = ContainerPath(container, "/json");
  json details;
  if (!ReadApiJson(*api_, ctx, inspect, &details, why)) {
    return std::nullopt;
  }
  // Without a readable setting the output is taken as framed. That is the recoverable choice:
  // ReadContainerLogTail keeps a stream as it came once a header does not fit, whereas frames read
  // as plain text would leave their 8-byte headers in the result.
  bool tty = false;
  if (const json *config = Member(details, "Config")) {
    if (const json *t = Member(*config, "Tty"); t && t->is_boolean()) {
      tty = t->get<bool>();
    }
  }
  // ReadContainerLogTail puts the name into its path unchanged, so the slash has to go here.
  std::string bare = container.starts_with('/') ? container.substr(1) : container;
  // The flag is inverted: a terminal (true) means unframed bytes, no terminal means frames.
  return ReadContainerLogTail(*api_, ctx, bare, lines, !tty, why);
}

NameList Docker::GetImages(const Context &ctx) {
  ApiRequest req;
  req.path = "/images/json";
  // The request carries no label filter, so images that do not belong to the station are listed
  // too.
  return ListNames(*api_, ctx, req, "images", FromList(RepoTags));
}

NameList Docker::GetRunningContainers(const Context &ctx, const std::string &extraTag) {
  return GetContainers(ctx, extraTag, false);
}

NameList Docker::GetVolumes(const Context &ctx, const std::string &extraTag) {
  ApiRequest req;
  req.path = "/volumes";
  req.query = {{"filters", labelFilters(extraTag)}};
  // The volumes come wrapped in an object, as null when there are none.
  return ListNames(*api_, ctx, req, "volumes",
                   [](const json &answer) -> std::optional<std::vector<std::string>> {
                     // Nothing stands for an answer of the wrong shape, an empty vector for a
                     // valid answer without volumes. Keep the two apart, or a broken answer would
                     // look like a station that has no volumes.
                     if (!answer.is_object()) {
                       return std::nullopt;
                     }
                     const json *volumes = Member(answer, "Volumes");
                     return volumes && volumes->is_array() ? ObjectNames(*volumes)
                                                           : std::vector<std::string>{};
                   });
}

bool Docker::KillContainer(const Context &ctx, const std::string &container) {
  // A forced kill marks the run as failed on purpose.
  log::Get().Error("killing container %s", container);
  ApiRequest req;
  req.method = "POST";
  req.path = ContainerPath(container, "/kill");
  // The process gets no time to shut down, unlike with StopContainer, which grants it 30 seconds.
  req.query = {{"signal", "KILL"}};
  return CallApi(*api_, ctx, req, log::Level::Error, "cannot kill container %s: %s", container);
}

std::optional<std::string> Docker::PullImage(const Context &ctx, const std::string &image) {
  auto ref = SplitImageReference(image);
  ApiRequest req;
  req.method = "POST";
  req.path = "/images/create";
  // The tag is sent by itself because the engine pulls all tags of a repository when none is
  // named.
  req.query = {{"fromImage", ref.name}, {"tag", ref.tag}};
  // The registry's credentials travel with the request, as the engine does the pull and needs them
  // to log in. RegistryDigest builds its header from the same two settings.
  req.headers = {{"X-Registry-Auth",
                  RegistryAuthHeader(cfg_.kiv.registryUsername, cfg_.kiv.registryPassword)}};
  return PullWithProgress(*api_, ctx, req);
}

// Asks for all images in one request, so that the engine writes them into one archive, which goes
// to the sink.
std::optional<std::string> Docker::SaveImages(const Context &ctx,
                                              const std::vector<std::string> &images,
                                              const std::function<bool(std::string_view)> &sink) {
  ApiRequest req;
  req.path = "/images/get";
  // The parameter is repeated for each image: "a" and "b" give names=a&names=b. The order of the
  // list is kept.
  for (const auto &image : images) {
    req.query.emplace_back("names", image);
  }
  return SaveWithApi(*api_, ctx, req, sink);
}

std::optional<std::string> Docker::LoadImages(const Context &ctx, const BodyReader &body,
                                              uint64_t size) {
  ApiRequest req;
  req.path = "/images/load";
  // Keeps the engine from sending progress details while it loads the archive.
  req.query = {{"quiet", "1"}};
  return LoadWithApi(*api_, ctx, req, body, size);
}

// Looks at the engine's local copy of the image; the registry is not asked.
std::optional<std::string> Docker::ImageId(const Context &ctx, const std::string &image,
                                           std::string *why) {
  return ImageIdWithApi(*api_, ctx, "/images/" + image + "/json", why);
}

// Best effort: CallApi's result is dropped, so callers cannot learn from this method whether the
// container is gone.
void Docker::RemoveContainer(const Context &ctx, const std::string &container) {
  log::Get().Info("removing container %s", container);
  ApiRequest req;
  req.method = "DELETE";
  req.path = ContainerPath(container);
  // Anonymous volumes go with the container, and a running container is killed instead of being
  // refused.
  req.query = {{"v", "1"}, {"force", "1"}};
  CallApi(*api_, ctx, req, log::Level::Info, "cannot remove container %s: %s", container);
}

// A network that is not there counts as removed, so the call can be repeated. When the engine
// refuses because of endpoints, stale ones are released and the removal is tried once more, not in
// a loop.
bool Docker::RemoveNetwork(const Context &ctx, const std::string &network) {
  ApiRequest list;
  list.path = "/networks";
  // For the network "net" this sends {"name":{"net":true}}.
  list.query = {{"filters", json{{"name", json{{network, true}}}}.dump()}};
  json networks;
  std::string why;
  if (!ReadApiJson(*api_, ctx, list, &networks, &why) || !networks.is_array()) {
    // The reason is empty when the answer was valid JSON but no array, hence the fallback text.
    log::Get().Error("cannot list networks: %s", why.empty() ? "unexpected answer" : why);
    return false;
  }
  // The engine's name filter also matches names that merely contain the text; only a network
  // of exactly this name is ours to remove.
  auto names = ObjectNames(networks);
  // With "net" wanted and only "net_old" returned by the filter, nothing matches and no delete
  // request is sent.
  if (std::find(names.begin(), names.end(), network) == names.end()) {
    return true;
  }
  ApiRequest remove;
  remove.method = "DELETE";
  remove.path = "/networks/" + network;
  auto answer = api_->Do(ctx, remove);
  // The case is recognised by the wording of the engine's message. The order of the conditions
  // matters: endpoints are touched only after a refusal with this text, and the second attempt is
  // made only if at least one was released. Otherwise the first answer stays and is logged below.
  if (!answer.ok && answer.error.find("active endpoints") != std::string::npos &&
      releaseStaleEndpoints(ctx, network)) {
    answer = api_->Do(ctx, remove);
  }
  if (!answer.ok) {
    log::Get().Warn("cannot remove network %s: %s", network, answer.error);
    return false;
  }
  return true;
}

// Engine 20.10 sometimes keeps the endpoint of a container that it has removed, and then refuses
// to remove the network for good. Forcing the disconnect of that endpoint (by its container's
// name, which the engine uses as the endpoint's name) clears it without restarting the engine.
// Endpoints whose container still exists are left alone.
bool Docker::releaseStaleEndpoints(const Context &ctx, const std::string &network) {
  ApiRequest inspect;
  inspect.path = "/networks/" + network;
  json details;
  std::string why;
  if (!ReadApiJson(*api_, ctx, inspect, &details, &why) || !details.is_object()) {
    log::Get().Warn("cannot inspect network %s: %s", network,
                    why.empty() ? "unexpected answer" : why);
    return false;
  }
  auto endpoints = details.find("Containers");
  if (endpoints == details.end() || !endpoints->is_object()) {
    // With no endpoints to look at, a second attempt would fail like the first, so the caller is
    // told that nothing changed.
    return false;
  }
  bool released = false;
  for (const auto &[key, endpoint] : endpoints->items()) {
    // A value that is no object gets its own end iterator, so the next test skips it without
    // reading through the iterator.
    auto name = endpoint.is_object() ? endpoint.find("Name") : endpoint.end();
    if (name == endpoint.end() || !name->is_string() || name->get<std::string>().empty()) {
      continue;
    }
    std::string container = name->get<std::string>();
    ApiRequest exists;
    exists.path = ContainerPath(container, "/json");
    // Only a 404 shows that the container is gone. Any other outcome, an error or a timeout
    // included, leaves the endpoint connected, since forcing it off could cut a living container
    // from its network.
    if (api_->Do(ctx, exists).status != 404) {
      continue;
    }
    ApiRequest disconnect;
    disconnect.method = "POST";
    disconnect.path = "/networks/" + network + "/disconnect";
    // "Force" is what makes the engine drop an endpoint whose container it no longer knows.
    disconnect.body = json{{"Container", container}, {"Force", true}}.dump();
    if (CallApi(*api_, ctx, disconnect, log::Level::Warn,
                "cannot release the stale endpoint %s: %s", container)) {
      log::Get().Info("released the stale endpoint of removed container %s from network %s",
                      container, network);
      // One success is enough for the caller to try again; an endpoint that could not be released
      // does not reset the flag.
      released = true;
    }
  }
  return released;
}

// The reload comes first so that systemd starts the daemon with the current unit files. If it
// fails, the running daemon is left as it is.
bool Docker::Restart(const Context &ctx) {
  log::Get().Debug("reloading systemctl");
  if (!RunSystemctl(ctx, {"daemon-reload"}, "reloading systemctl")) {
    return false;
  }
  log::Get().Debug("restarting docker engine");
  return RunSystemctl(ctx, {"restart", "docker"}, "restarting docker");
}

// Covers stopped containers as well, and leaves the policies alone if the list cannot be read.
// Each container is handled on its own, so one refusal does not keep the others from being
// changed.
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
    CallApi(*api_, ctx, req, log::Level::Warn, "cannot disable restart policy for container %s: %s",
            name);
  }
}

// The restart policies go first, so that the daemon does not start containers again while compose
// takes them down. Because of "-v", volumes declared in the compose file are deleted along with
// their data. A failure is logged as a warning, whereas a failed start is an error.
bool Docker::RunComposeDown(const Context &ctx) {
  disableRestartPolicy(ctx);
  log::Get().Debug("stopping docker compose");
  return RunComposeTool(ctx, {"docker", "compose", "down", "-v"}, cfg_.application.installationPath,
                        "docker", "down", log::Level::Warn);
}

// Compose runs in the installation path, where it looks for its file, and returns once the
// containers are started. The services inside may not be ready yet.
bool Docker::RunComposeUp(const Context &ctx) {
  log::Get().Debug("starting docker compose");
  return RunComposeTool(ctx, {"docker", "compose", "up", "-d"}, cfg_.application.installationPath,
                        "docker", "up", log::Level::Error);
}

// Brings running services in line with the compose file. Unlike RunComposeUp it also removes
// containers of services that the file no longer names.
bool Docker::RunComposeApply(const Context &ctx) {
  log::Get().Debug("applying the compose file with docker compose");
  // Compose compares each service's settings with the labels of its running containers.
  return RunComposeTool(ctx, {"docker", "compose", "up", "-d", "--remove-orphans"},
                        cfg_.application.installationPath, "docker", "up", log::Level::Error);
}

// True because compose leaves a service running when its settings have not changed, which
// RunComposeApply depends on.
bool Docker::RecreatesOnlyChangedServices() const {
  return true;
}

bool Docker::TagImage(const Context &ctx, const std::string &id, const std::string &image) {
  return TagImageWithApi(*api_, ctx, id, image);
}

bool Docker::StopContainer(const Context &ctx, const std::string &container) {
  log::Get().Info("stopping container %s", container);
  ApiRequest req;
  req.method = "POST";
  req.path = ContainerPath(container, "/stop");
  // Seconds between the stop signal and the kill. The context should leave more time than this, or
  // the request can end before the engine answers.
  req.query = {{"t", "30"}};
  return CallApi(*api_, ctx, req, log::Level::Error, "cannot stop container %s: %s", container);
}

// Blocks until the engine says that the container is not running, which is at once for one that
// has already stopped. The exit code is not looked at, so true means finished, not successful.
bool Docker::WaitForContainerToFinish(const Context &ctx, const std::string &container) {
  ApiRequest req;
  req.method = "POST";
  req.path = ContainerPath(container, "/wait");
  req.query = {{"condition", "not-running"}};
  auto r = api_->Do(ctx, req);
  // An ended context is told apart from other failures before the general test, so that the log
  // names the timeout.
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

// Returns a null pointer when the client's settings in the environment cannot be read; the caller
// must test for it.
std::unique_ptr<EngineInterface> LoadDocker(const config::Configuration &cfg,
                                            VersionComparer compare) {
  log::Get().Debug("loading docker engine");
  DockerClientOptions options;
  std::string reason;
  auto getenv = [](const char *name) {
    const char *v = std::getenv(name);
    // std::getenv gives null for an unset variable, from which no std::string may be built, so
    // unset and empty variables look alike to the options reader.
    return std::string(v ? v : "");
  };
  if (!DockerClientOptionsFromEnv(getenv, &options, &reason)) {
    log::Get().Error("failed to create docker client: %s", reason);
    return nullptr;
  }
  return std::make_unique<Docker>(cfg, std::make_shared<DockerHttpClient>(options),
                                  std::move(compare));
}

} // namespace kiv::engine

namespace kiv::engine {

// Reads the digests recorded with the local image, from the same inspect page that ImageId uses.
// Together with RegistryDigest this gives both sides of a comparison between the local copy and
// the registry.
std::optional<std::vector<std::string>>
Docker::LocalImageDigests(const Context &ctx, const std::string &image, std::string *why) {
  return ReadRepoDigests(*api_, ctx, "/images/" + image + "/json", why);
}

// Asks through the engine, not by contacting the registry from here, and so passes the registry
// credentials along in the same header form as PullImage.
std::optional<std::string> Docker::RegistryDigest(const Context &ctx, const std::string &image,
                                                  std::string *why) {
  return ReadDistributionDigest(
      *api_, ctx, image, RegistryAuthHeader(cfg_.kiv.registryUsername, cfg_.kiv.registryPassword),
      why);
}

} // namespace kiv::engine
