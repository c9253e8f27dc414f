/*
 * Carries out engine operations on Podman by building libpod requests for the shared client and by
 * running podman-compose and systemctl as separate tools. LoadPodman connects the client before it
 * builds the backend, since request paths depend on the version found while connecting. Calls that
 * change or list containers, images, volumes and networks mostly replace the caller's context with
 * Background, while pulls, transfers, tagging and reports pass it on. Failures are logged here or
 * in the shared REST helpers and come back as false, an empty optional or a list that is not ok.
 */
#include "app/engine/podman/backend.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/engine/diagnostics.h"
#include "app/engine/rest/calls.h"
#include "app/engine/rest/image_digests.h"
#include "app/engine/rest/image_transfer.h"
#include "app/engine/rest/json.h"
#include "app/engine/rest/label_filters.h"
#include "app/engine/rest/pull_stream.h"
#include "app/engine/rest/registry_auth.h"
#include "app/engine/station_report.h"
#include "app/engine/tool_runs.h"
#include "app/log/logger.h"

namespace kiv::engine {
namespace {

using nlohmann::json;

// The libpod service answers these within seconds when it is healthy.
constexpr std::chrono::seconds kReportDeadline{10};
// A service that takes the connection but never answers would otherwise hold the run forever.
constexpr std::chrono::seconds kConnectDeadline{30};

// The action is either empty or starts with its own slash, because it is appended directly to the
// name: "db" with "/kill" gives /containers/db/kill. The client puts the version prefix in front.
ApiRequest ContainerRequest(const std::string &method, const std::string &name,
                            const std::string &action,
                            std::vector<std::pair<std::string, std::string>> query) {
  ApiRequest req;
  req.method = method;
  req.path = "/containers/" + name + action;
  req.query = std::move(query);
  return req;
}

} // namespace

// With 4 CPUs the result is "8".
std::string ComposeParallelLimit(int64_t cpus) {
  return std::to_string(2 * cpus);
}

// The configuration is kept as a reference, so it must outlive the backend. The API client is
// shared ownership.
Podman::Podman(const config::Configuration &cfg, std::shared_ptr<EngineApi> api,
               VersionComparer compare, int64_t cpus)
    : cfg_(cfg), api_(std::move(api)), compare_(std::move(compare)), cpus_(cpus) {}

// Container listings, volume listings and the station report all select by these labels, so a
// change here changes what each of them regards as part of the station.
std::string Podman::labelFilters(const std::string &extraTag) const {
  return LabelFilterList(StationLabels(cfg_.application.partOfTag, extraTag));
}

// Stops at the first check that fails, so later ones log nothing in that case. The storage driver
// check fails only when the report cannot be read; an unfavourable driver is just a warning.
bool Podman::Check() {
  return checkPodmanVersion() && checkPodmanCompose() && checkStorageDriver();
}

bool Podman::readVersions(const Context &ctx, std::string &engineVersion, std::string &apiVersion) {
  json report;
  if (!ReadReport(*api_, ctx, "/version", "cannot read podman versions: %s", &report)) {
    return false;
  }
  // The report's own API version is the Docker-compatible one; libpod's is in the details of
  // the engine component.
  apiVersion = StringMember(report, "ApiVersion");
  // If no component has the wanted name, the Docker-compatible version read above stays in place.
  if (const json *components = Member(report, "Components"); components && components->is_array()) {
    for (const auto &c : *components) {
      if (StringMember(c, "Name") == "Podman Engine") {
        const json *details = Member(c, "Details");
        // Once the engine component is found, its details decide alone: without them the version
        // becomes empty instead of keeping the Docker-compatible number, which counts on a
        // different scale. For example, ApiVersion "1.41" with a details APIVersion of "4.9.3"
        // gives "4.9.3".
        apiVersion = details ? StringMember(*details, "APIVersion") : std::string();
        break;
      }
    }
  }
  engineVersion = StringMember(report, "Version");
  return true;
}

bool Podman::checkPodmanVersion() {
  std::string engine;
  std::string api;
  if (!readVersions(Context::WithTimeout(kReportDeadline), engine, api)) {
    return false;
  }
  // The configured versions are dereferenced here and in checkPodmanCompose, so they must be set
  // before Check is called.
  const auto &v = *cfg_.podman.versions;
  // The API version is compared first, and a mismatch there skips the engine comparison.
  return compare_(v.api, api, "podman api") && compare_(v.engine, engine, "podman engine");
}

bool Podman::checkPodmanCompose() {
  return CheckComposeTool("podman", cfg_.podman.versions->compose, compare_);
}

bool Podman::checkStorageDriver() {
  json info;
  if (!ReadReport(*api_, Context::WithTimeout(kReportDeadline), "/info",
                  "cannot get the podman storage driver: %s", &info)) {
    return false;
  }
  const json *store = Member(info, "store");
  // A report without a store leaves the driver empty, which ends in the milder warning below, with
  // an empty name in its text.
  std::string driver = store ? StringMember(*store, "graphDriverName") : std::string();
  if (driver == "vfs") {
    log::Get().Warn(
        "the podman storage driver is '%s' which is a performance killer, use 'overlay'", driver);
  } else if (driver != "overlay") {
    log::Get().Warn("the podman storage driver is '%s' which is suboptimal for performance, use "
                    "'overlay' if possible",
                    driver);
  }
  return true;
}

// Success needs two things: the request went through, and the report names no failed removal. The
// answer's status alone is not enough, since the report can list errors in an accepted request
// too.
bool Podman::DeleteImage(const Context &, const std::string &image) {
  log::Get().Debug("deleting image %s", image);
  ApiRequest req;
  req.method = "DELETE";
  req.path = "/images/remove";
  req.query = {{"images", image}, {"force", "true"}};
  auto r = api_->Do(Context::Background(), req);
  // The removal report lists what failed, also in a refusal's body.
  json report = json::parse(r.body, nullptr, false);
  // Starts with the request's own error and is replaced by the first entry of a non-empty Errors
  // list, which tells more. An entry that is not a string is logged as its JSON text.
  std::string failure = r.error;
  if (const json *errors = Member(report, "Errors");
      errors && errors->is_array() && !errors->empty()) {
    failure =
        errors->front().is_string() ? errors->front().get<std::string>() : errors->front().dump();
  }
  // The comparison detects that the report supplied an error. With r.ok true, r.error empty and
  // Errors holding "image is in use", failure differs from r.error and the deletion counts as
  // failed.
  if (!r.ok || failure != r.error) {
    log::Get().Error("cannot delete image %s: %s", image, failure);
    return false;
  }
  return true;
}

bool Podman::DeleteVolume(const Context &, const std::string &volume) {
  log::Get().Debug("deleting volume %s", volume);
  ApiRequest req;
  req.method = "DELETE";
  req.path = "/volumes/" + volume;
  req.query = {{"force", "true"}};
  return CallApi(*api_, Context::Background(), req, log::Level::Error,
                 "cannot delete volume %s: %s", volume);
}

// With all set to false the listing holds only running containers. Callers have to look at the
// result's ok flag, because a failed request and a station without containers both give an empty
// list of names.
NameList Podman::GetContainers(const Context &, const std::string &extraTag, bool all) {
  ApiRequest req;
  req.path = "/containers/json";
  req.query = {{"all", all ? "true" : "false"}, {"filters", labelFilters(extraTag)}};
  return ListNames(*api_, Context::Background(), req, "containers", FromList(FirstNames));
}

// The versions are read first, and if that fails the default report is returned without asking for
// the containers.
StationReport Podman::DescribeStation(const Context &ctx) {
  std::string engine;
  std::string api;
  if (!readVersions(ctx, engine, api)) {
    return {};
  }
  ApiRequest listing;
  listing.path = "/containers/json";
  // Stopped containers are included, so that the report also shows those that should be running
  // but are not.
  listing.query = {{"all", "true"}, {"filters", labelFilters("")}};
  return ReadStationContainers(*api_, ctx, listing, {{"engine", engine}, {"api", api}});
}

std::optional<std::string> Podman::EngineInfo(const Context &ctx, std::string *why) {
  return ReadEngineInfo(*api_, ctx, why);
}

std::optional<std::string> Podman::ContainerLogTail(const Context &ctx,
                                                    const std::string &container, int lines,
                                                    std::string *why) {
  // libpod frames the output of every container, with a terminal or without.
  return ReadContainerLogTail(*api_, ctx, container, lines, true, why);
}

// Lists by repository tag and without a label filter, so unlike the container and volume listings
// it also returns images that do not belong to the station.
NameList Podman::GetImages(const Context &) {
  ApiRequest req;
  req.path = "/images/json";
  return ListNames(*api_, Context::Background(), req, "images", FromList(RepoTags));
}

NameList Podman::GetRunningContainers(const Context &ctx, const std::string &extraTag) {
  return GetContainers(ctx, extraTag, false);
}

NameList Podman::GetVolumes(const Context &, const std::string &extraTag) {
  ApiRequest req;
  req.path = "/volumes/json";
  req.query = {{"filters", labelFilters(extraTag)}};
  return ListNames(*api_, Context::Background(), req, "volumes", FromList(ObjectNames));
}

bool Podman::KillContainer(const Context &, const std::string &container) {
  return CallApi(*api_, Context::Background(),
                 ContainerRequest("POST", container, "/kill", {{"signal", "KILL"}}),
                 log::Level::Error, "cannot kill container %s: %s", container);
}

std::optional<std::string> Podman::PullImage(const Context &ctx, const std::string &image) {
  ApiRequest req;
  req.method = "POST";
  req.path = "/images/pull";
  req.query = {{"reference", image}, {"quiet", "true"}};
  // Without a configured user the service's own registry logins apply.
  if (!cfg_.kiv.registryUsername.empty()) {
    req.headers = {{"X-Registry-Auth",
                    RegistryAuthHeader(cfg_.kiv.registryUsername, cfg_.kiv.registryPassword)}};
  }
  // The facade's context carries no deadline here, only the run's interrupt.
  return PullWithProgress(*api_, ctx, req);
}

std::optional<std::string> Podman::SaveImages(const Context &ctx,
                                              const std::vector<std::string> &images,
                                              const std::function<bool(std::string_view)> &sink) {
  ApiRequest req;
  req.path = "/images/export";
  // The Docker layout, so that either engine's load reads the archive.
  req.query = {{"format", "docker-archive"}, {"compress", "false"}};
  // The same key is added once for each image, giving references=a and references=b for two
  // images. This works because the query is a list of pairs; a map would keep only one of them.
  for (const auto &image : images) {
    req.query.emplace_back("references", image);
  }
  return SaveWithApi(*api_, ctx, req, sink);
}

std::optional<std::string> Podman::LoadImages(const Context &ctx, const BodyReader &body,
                                              uint64_t size) {
  ApiRequest req;
  req.path = "/images/load";
  return LoadWithApi(*api_, ctx, req, body, size);
}

std::optional<std::string> Podman::ImageId(const Context &ctx, const std::string &image,
                                           std::string *why) {
  return ImageIdWithApi(*api_, ctx, "/images/" + image + "/json", why);
}

// Reports nothing to the caller, and a failure is logged only as information. The options also
// remove the container's anonymous volumes and the containers that depend on it, and a timeout of
// 0 leaves no grace period for stopping.
void Podman::RemoveContainer(const Context &, const std::string &container) {
  log::Get().Info("removing container %s", container);
  CallApi(
      *api_, Context::Background(),
      ContainerRequest("DELETE", container, "",
                       {{"force", "true"}, {"v", "true"}, {"depend", "true"}, {"timeout", "0"}}),
      log::Level::Info, "cannot remove container %s: %s", container);
}

bool Podman::RemoveNetwork(const Context &, const std::string &network) {
  ApiRequest exists;
  exists.path = "/networks/" + network + "/exists";
  auto r = api_->Do(Context::Background(), exists);
  // Has to come before the test of r.ok, because a 404 is a failed request as well. A network that
  // is already absent counts as removed, so calling this twice is harmless.
  if (r.status == 404) {
    return true;
  }
  // With any other failure it stays unknown whether the network exists, so no removal is tried.
  if (!r.ok) {
    log::Get().Error("cannot check network %s existence: %s", network, r.error);
    return false;
  }
  ApiRequest remove;
  remove.method = "DELETE";
  remove.path = "/networks/" + network;
  return CallApi(*api_, Context::Background(), remove, log::Level::Warn,
                 "cannot remove network %s: %s", network);
}

bool Podman::Restart(const Context &ctx) {
  log::Get().Debug("restarting podman engine");
  return RunSystemctl(ctx, {"restart", "podman"}, "restarting podman");
}

// Works on stopped containers too and is best effort: a failed listing, already logged by
// ListNames, ends it quietly, and a failed update is a warning before the next container follows.
// RunComposeDown goes on in either case.
void Podman::disableRestartPolicy() {
  auto containers = GetContainers(Context::Background(), "", true);
  if (!containers.ok) {
    return;
  }
  for (const auto &name : containers.names) {
    log::Get().Debug("disabling restart policy for container %s", name);
    auto req = ContainerRequest("POST", name, "/update", {{"restartPolicy", "no"}});
    // The body holds the resource limits to change: none.
    req.body = "{}";
    CallApi(*api_, Context::Background(), req, log::Level::Warn,
            "cannot disable restart policy for container %s: %s", name);
  }
}

// The parallel limit is an option of podman-compose itself and must stand before the subcommand.
// With 4 CPUs an up becomes podman-compose --parallel 8 up -d. The level decides how serious a
// failed run looks in the log.
bool Podman::runCompose(const Context &ctx, const std::string &action,
                        std::vector<std::string> arguments, log::Level level) {
  std::vector<std::string> argv = {"podman-compose", "--parallel", ComposeParallelLimit(cpus_)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return RunComposeTool(ctx, std::move(argv), cfg_.application.installationPath, "podman", action,
                        level);
}

bool Podman::RunComposeDown(const Context &ctx) {
  // Must come before the down, so that the engine does not start containers again through their
  // restart policy while compose is stopping them.
  disableRestartPolicy();
  log::Get().Debug("stopping podman compose");
  // As on Docker, a failed down is only a warning: the callers fall back to removing the
  // containers one by one, and only that fallback's failure fails the run.
  return runCompose(ctx, "down", {"down"}, log::Level::Warn);
}

bool Podman::RunComposeUp(const Context &ctx) {
  log::Get().Debug("starting podman compose");
  return runCompose(ctx, "up", {"up", "-d"}, log::Level::Error);
}

bool Podman::RunComposeApply(const Context &ctx) {
  // podman-compose keeps no record of the settings a container was made with, so an up over a
  // running project leaves every container as it is: the station goes down and up instead.
  return RunComposeUp(ctx);
}

// Must stay false as long as RunComposeApply is a plain up: true would promise callers that
// changed services are replaced while the station keeps running.
bool Podman::RecreatesOnlyChangedServices() const {
  return false;
}

bool Podman::TagImage(const Context &ctx, const std::string &id, const std::string &image) {
  return TagImageWithApi(*api_, ctx, id, image);
}

// The engine gives the container 30 seconds to end by itself before it kills it, so this call can
// block for about that long. KillContainer sends the signal without such a wait.
bool Podman::StopContainer(const Context &, const std::string &container) {
  log::Get().Info("stopping container %s", container);
  return CallApi(*api_, Context::Background(),
                 ContainerRequest("POST", container, "/stop", {{"timeout", "30"}}),
                 log::Level::Error, "cannot stop container %s: %s", container);
}

bool Podman::WaitForContainerToFinish(const Context &, const std::string &container) {
  // The facade waits only for containers that outlived stop and kill: that fails the run.
  log::Get().Error("waiting for container %s to stop", container);
  // The request stays open until the container has exited, with its state looked at every second.
  // It runs under Background, so a deadline in the caller's context does not end the wait.
  auto r = api_->Do(
      Context::Background(),
      ContainerRequest("POST", container, "/wait", {{"condition", "exited"}, {"interval", "1s"}}));
  if (!r.ok) {
    log::Get().Info("container %s not stopped properly: %s", container, r.error);
    return false;
  }
  return true;
}

std::optional<bool> Podman::GivesIpv6Subnets(const Context &) {
  // netavark picks a unique local IPv6 subnet for a network that enables IPv6 without one.
  return true;
}

std::unique_ptr<EngineInterface> LoadPodman(const config::Configuration &cfg,
                                            VersionComparer compare, int64_t cpus,
                                            const std::string &socketPath) {
  auto &log = log::Get();
  log.Debug("loading podman engine");
  log.Debug("podman sock dir %s", socketPath);
  struct stat st {};
  // Only a missing socket is reported here. Other stat errors, such as a denied permission, go on
  // to Connect, which then supplies the reason. errno is read only after stat has failed, as it
  // means nothing after a success.
  if (::stat(socketPath.c_str(), &st) != 0 && errno == ENOENT) {
    log.Error("podman socket %s not found", socketPath);
    return nullptr;
  }
  log.Debug("podman socket %s", "unix://" + socketPath);
  auto client = std::make_shared<PodmanHttpClient>(socketPath);
  std::string why;
  // Has to succeed before the client is handed over, because each later request puts the version
  // learned here into its path.
  if (!client->Connect(Context::WithTimeout(kConnectDeadline), &why)) {
    log.Error("cannot connect to the podman socket: %s", why);
    return nullptr;
  }
  return std::make_unique<Podman>(cfg, std::move(client), std::move(compare), cpus);
}

} // namespace kiv::engine

namespace kiv::engine {

std::optional<std::vector<std::string>>
Podman::LocalImageDigests(const Context &ctx, const std::string &image, std::string *why) {
  // Reads the same inspect page as ImageId, but takes the repository digests from it instead of
  // the ID.
  return ReadRepoDigests(*api_, ctx, "/images/" + image + "/json", why);
}

// Gives no digest for any image, so callers must take the empty result as unknown and not as a
// sign that the image is missing. The reason is written unconditionally, so why must point to a
// string.
std::optional<std::string> Podman::RegistryDigest(const Context &, const std::string &,
                                                  std::string *why) {
  // Podman's API has no page that asks the registry without pulling.
  *why = "the podman engine does not ask the registry without pulling";
  return std::nullopt;
}

} // namespace kiv::engine
