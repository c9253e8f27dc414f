#include <chrono>
#include <string>
#include <vector>

#include "app/compose/global_compose.h"
#include "app/host/directories.h"
#include "app/host/process_runner.h"
#include "app/log/logger.h"

namespace kiv::compose {
namespace {

// An update command only rebuilds a certificate bundle; one that hangs must not hold the
// station's start for ever.
constexpr std::chrono::minutes kCaUpdateDeadline{5};

// Docker lists names with a leading "/", which its own client does not take as a name.
std::string BareName(const std::string &name) {
  return name.starts_with('/') ? name.substr(1) : name;
}

std::string FailureOf(const kiv::host::ProcessResult &r) {
  return r.error.empty() ? "exit status " + std::to_string(r.exitStatus) : r.error;
}

} // namespace

bool GlobalCompose::AddCustomCaDirectory() {
  auto &log = kiv::log::Get();
  if (cfg_.type.isPublic) {
    log.Debug("not mounting custom CA directories for public stations");
    return true;
  }
  std::optional<Value> dir = GetValue("global.caDirectory");
  if (dir && !dir->IsNull() && !dir->IsText()) {
    // A `--set` value of digits only arrives as a number; no host folder is named that way, and
    // taking its digits as a relative name would mount a named volume instead.
    reportError("global.caDirectory must be the full path of a host directory, not %s",
                Describe(*dir));
    return false;
  }
  if (!dir || !dir->IsText() || dir->AsText().empty()) {
    log.Debug("no custom CA dir configured");
    return true;
  }
  // The volume entry is "HOST:CONTAINER:OPTIONS": a relative name would be a named volume, and a
  // ":" or "," would slip options into the entry.
  const std::string &text = dir->AsText();
  if (!text.starts_with('/') || text.find_first_of(":,") != std::string::npos) {
    reportError("global.caDirectory must be the full path of a host directory, not %s",
                Describe(*dir));
    return false;
  }
  std::string why;
  if (!(caFolderCheck_ ? caFolderCheck_ : kiv::host::CheckTrustedCaDirectory)(text, &why)) {
    reportError("global.caDirectory cannot be mounted: %s", why);
    return false;
  }
  for (Service *service : services_.Services()) {
    if (!service->AddCustomCaFolderVolume(dir->AsText())) {
      return false;
    }
  }
  return true;
}

bool GlobalCompose::AddKerberos() {
  if (cfg_.type.isPublic) {
    return true;
  }
  if (!cfg_.network.kerberos) {
    kiv::log::Get().Debug("not mounting Kerberos");
    return true;
  }
  for (Service *service : services_.Services()) {
    if (!service->AddKerberosVolumes()) {
      return false;
    }
  }
  return true;
}

bool GlobalCompose::AddDns() {
  if (!cfg_.type.isPublic) {
    return true;
  }
  kiv::log::Get().Info("configuring local powerDns recursor");
  for (Service *service : services_.Services()) {
    ServiceDefinition *definition = service->GetServiceDefinition();
    if (definition == nullptr) {
      return false;
    }
    if (service->GetName() != "pdns") {
      definition->Dns = {"${KIV_DNS_IP}"};
    }
  }
  return true;
}

bool GlobalCompose::RunUpdateContainerCaCerts() {
  auto &log = kiv::log::Get();
  if (cfg_.type.isPublic) {
    log.Debug("not updating custom CAs for public stations");
    return true;
  }
  if (!runningContainers_) {
    log.Error("cannot get list of containers: %s", "no container engine");
    return false;
  }
  auto debian = runningContainers_(std::string(kDebianFamily.label) + "=true");
  auto rocky = runningContainers_(std::string(kRockyFamily.label) + "=true");
  log.Debug("running %d debian and %d rocky containers with mounted custom CA files",
            debian ? debian->size() : 0, rocky ? rocky->size() : 0);
  bool ok = debian.has_value() && rocky.has_value();
  if (debian) {
    ok = updateCaInContainers(kDebianFamily, *debian) && ok;
  }
  if (rocky) {
    ok = updateCaInContainers(kRockyFamily, *rocky) && ok;
  }
  return ok;
}

bool GlobalCompose::updateCaInContainers(const CaFamily &family,
                                         const std::vector<std::string> &containers) {
  auto &log = kiv::log::Get();
  bool ok = true;
  for (const std::string &listed : containers) {
    std::string container = BareName(listed);
    log.Info("updating local CA certificates in %s container %s", family.name, container);
    kiv::host::ProcessRequest request;
    request.argv = {
        cfg_.type.engine, "exec", "-u", "0", container, std::string(family.updateCommand)};
    request.deadline = kCaUpdateDeadline;
    request.endsOnInterrupt = true;
    kiv::host::ProcessResult r = kiv::host::GetProcessRunner().Run(request);
    if (!r.Ok()) {
      log.Error("failed updating CA files in %s: %v\n%s", container, FailureOf(r),
                r.output + r.errorOutput);
      ok = false;
    }
  }
  return ok;
}

} // namespace kiv::compose
