#include <string>

#include "app/compose/components/host_labels.h"
#include "app/compose/components/service.h"
#include "app/host/paths.h"
#include "app/log/logger.h"

namespace kiv::compose {
namespace {

std::string TextAt(const Value &tree, const char *section, const char *key) {
  const Mapping *top = tree.GetMap();
  const Value *part = top ? top->Find(section) : nullptr;
  const Value *leaf = part && part->IsMap() ? part->AsMap().Find(key) : nullptr;
  return leaf && leaf->IsText() ? leaf->AsText() : std::string();
}

} // namespace

bool Service::AddCustomCaFolderVolume(const std::string &hostDir) {
  ServiceDefinition *definition = GetServiceDefinition();
  if (definition == nullptr) {
    return false;
  }
  // Only the label's presence tells the family; its value only decides the update command.
  const CaFamily *family = nullptr;
  if (definition->Labels.Contains(kRockyFamily.label)) {
    family = &kRockyFamily;
  } else if (definition->Labels.Contains(kDebianFamily.label)) {
    family = &kDebianFamily;
  }
  auto &log = kiv::log::Get();
  if (family == nullptr) {
    log.Debug("custom CA not added to '%s'", GetName());
    return true;
  }
  // Read-only: the containers only read the certificates, and must never change the host's.
  definition->Volumes.push_back(hostDir + ":" + std::string(family->caFolder) + ":ro,z");
  log.Debug("added custom volume %s -> %s to %s based container '%s'", hostDir, family->caFolder,
            family->name, GetName());
  return true;
}

bool Service::AddKerberosVolumes() {
  ServiceDefinition *definition = GetServiceDefinition();
  if (definition == nullptr) {
    return false;
  }
  auto &log = kiv::log::Get();
  if (!definition->Labels.Contains(kKerberosLabel)) {
    log.Debug("kerberos volume not added to '%s'", GetName());
    return true;
  }
  auto tree = config().Tree();
  if (!tree) {
    reportError("cannot load configuration");
    return false;
  }
  std::string base = kiv::host::JoinPath(TextAt(*tree, "application", "installationPath"),
                                         TextAt(*tree, "application", "kerberosPath"));
  // The file is one mount point, the directory may hold nested mounts: hence slave and rslave.
  definition->Volumes.push_back(kiv::host::JoinPath(base, "krb5.conf") +
                                ":/etc/krb5.conf:ro,z,slave");
  definition->Volumes.push_back(kiv::host::JoinPath(base, "krb5.conf.d") +
                                ":/etc/krb5.conf.d:ro,z,rslave");
  log.Debug("kerberos volume added to '%s'", GetName());
  return true;
}

} // namespace kiv::compose
