#include "app/engine/daemon/containers_conf.h"

#include "app/engine/daemon/config_lines.h"
#include "app/engine/daemon/file_util.h"
#include "app/engine/daemon/toml_statements.h"
#include "app/host/atomic_file.h"
#include "app/log/logger.h"
#include "app/text/url.h"

namespace kiv::engine {

ContainersConf::ContainersConf(std::string path) : path_(std::move(path)) {}

bool ContainersConf::IsChanged() const {
  return changed;
}

bool ContainersConf::Load() {
  auto &log = log::Get();
  loaded = changed = false;
  irrelevantLines.clear();
  extraEngineLines.clear();
  extraEngineEnvLines.clear();
  extraContainersLines.clear();
  HttpProxy.clear();
  HttpsProxy.clear();
  SelinuxEnabled.reset();
  Label.reset();
  if (PathKnownMissing(path_)) {
    log.Info("missing containers configuration file %s", path_);
    loaded = true;
    return true;
  }
  std::string text;
  std::string reason;
  if (!ReadWholeFile(path_, &text, &reason)) {
    log.Warn("cannot load the containers.conf file: %s", reason);
    return false;
  }
  // Read as TOML tables: "[engine.volume_plugins]" is a table of its own, and a key the
  // installer writes is taken out in whatever form it has, so that it is never written twice.
  std::string section;
  for (const auto &st : SplitTomlStatements(SplitConfigLines(text))) {
    if (st.unclosed) {
      // Whatever the installer wrote after it would become part of that value.
      log.Warn("cannot parse containers.conf: the value of %s is not closed", st.key);
      return false;
    }
    if (st.kind == TomlStatement::Kind::Header) {
      section = st.table;
      if (section == "engine" || section == "containers") {
        continue;
      }
    }
    auto &kept = section == "engine"       ? extraEngineLines
                 : section == "containers" ? extraContainersLines
                                           : irrelevantLines;
    if (&kept == &irrelevantLines) {
      kept.insert(kept.end(), st.lines.begin(), st.lines.end());
      continue;
    }
    if (st.kind != TomlStatement::Kind::KeyValue) {
      if (!TrimBlanks(st.lines.front()).empty()) {
        kept.insert(kept.end(), st.lines.begin(), st.lines.end());
      }
      continue;
    }
    if (section == "engine" && st.key == "env") {
      if (!takeEnvironment(st.value)) {
        log.Warn("cannot parse the engine environment values in containers.conf");
        return false;
      }
    } else if (section == "engine" && st.key == "selinux_enabled") {
      SelinuxEnabled = TomlBool(st.value);
    } else if (section == "containers" && st.key == "label") {
      Label = TomlBool(st.value);
    } else {
      kept.insert(kept.end(), st.lines.begin(), st.lines.end());
    }
  }
  loaded = true;
  return true;
}

bool ContainersConf::takeEnvironment(const std::string &value) {
  auto entries = TomlStringArray(value);
  if (!entries) {
    return false;
  }
  for (const auto &entry : *entries) {
    std::string variable = UpperCase(entry.value.substr(0, entry.value.find('=')));
    std::string assigned = entry.value.find('=') == std::string::npos
                               ? ""
                               : entry.value.substr(entry.value.find('=') + 1);
    if (variable == "HTTP_PROXY") {
      HttpProxy = assigned;
    } else if (variable == "HTTPS_PROXY") {
      HttpsProxy = assigned;
    } else {
      extraEngineEnvLines.push_back("  " + entry.raw);
    }
  }
  return true;
}

void ContainersConf::UpdateSelinuxLabeling() {
  auto &log = log::Get();
  if (!SelinuxEnabled || *SelinuxEnabled) {
    log.Debug("disabling selinux labeling of podman containers");
    SelinuxEnabled = false;
    changed = true;
  } else {
    log.Debug("selinux labeling of podman containers is already disabled");
  }
  if (!Label || *Label) {
    log.Debug("disabling per-container selinux labeling");
    Label = false;
    changed = true;
  } else {
    log.Debug("per-container selinux labeling is already disabled");
  }
}

void ContainersConf::UpdateEngineProxy(const std::string &proxyUrl) {
  auto &log = log::Get();
  if (HttpProxy != proxyUrl) {
    log.Debug("updating podman daemon http proxy");
    HttpProxy = proxyUrl;
    changed = true;
  }
  if (HttpsProxy != proxyUrl) {
    log.Debug("updating podman daemon https proxy");
    HttpsProxy = proxyUrl;
    changed = true;
  }
}

void ContainersConf::UseSyslog() {}

std::vector<std::pair<std::string, std::string>> ContainersConf::Settings() const {
  auto flag = [](const std::optional<bool> &value) -> std::string {
    return value ? (*value ? "true" : "false") : "";
  };
  return {{"engine.selinux_enabled", flag(SelinuxEnabled)},
          {"containers.label", flag(Label)},
          {"HTTP_PROXY", HttpProxy},
          {"HTTPS_PROXY", HttpsProxy}};
}

bool ContainersConf::Restore() {
  return backups_.RestoreAll();
}

bool ContainersConf::Dump() {
  auto &log = log::Get();
  std::string reason;
  if (!backups_.Keep(path_, &reason)) {
    log.Error("cannot keep a copy of containers.conf: %s", reason);
    return false;
  }
  if (PathKnownMissing(path_)) {
    std::string dir = ParentDirectory(path_);
    if (!MakeDirectories(dir, 0755, &reason)) {
      log.Error("cannot create the containers.conf directory: %s", reason);
      return false;
    }
    log.Info("created missing containers configuration directory %s", dir);
  }
  std::vector<std::string> env = extraEngineEnvLines;
  if (!HttpProxy.empty()) {
    env.push_back("  " + TomlQuote("HTTP_PROXY=" + HttpProxy));
  }
  if (!HttpsProxy.empty()) {
    env.push_back("  " + TomlQuote("HTTPS_PROXY=" + HttpsProxy));
  }
  std::vector<std::string> lines = irrelevantLines;
  lines.push_back("[engine]");
  lines.insert(lines.end(), extraEngineLines.begin(), extraEngineLines.end());
  if (!env.empty()) {
    lines.push_back("env = [");
    for (size_t i = 0; i < env.size(); ++i) {
      lines.push_back(i + 1 < env.size() ? env[i] + "," : env[i]);
    }
    lines.push_back("]");
  }
  lines.push_back("selinux_enabled=false");
  lines.push_back("[containers]");
  lines.insert(lines.end(), extraContainersLines.begin(), extraContainersLines.end());
  lines.push_back("label = false");
  std::string content;
  for (size_t i = 0; i < lines.size(); ++i) {
    content += lines[i];
    content += i + 1 < lines.size() ? "\n" : "";
  }
  content += "\n";
  // The proxy login is as secret here as in Docker's drop-in. Podman runs as root for the
  // station; a rootless Podman of another user on this host can no longer read the file then.
  bool hasLogin = text::UrlHasUserinfo(HttpProxy) || text::UrlHasUserinfo(HttpsProxy);
  if (!host::WriteFileAtomic(path_, content, hasLogin ? 0600 : 0644,
                             hasLogin ? host::ModePolicy::Exact : host::ModePolicy::KeepExisting,
                             &reason)) {
    log.Error("cannot write to containers.conf: %s", reason);
    return false;
  }
  log.Info("containers.conf updated");
  return true;
}

} // namespace kiv::engine
