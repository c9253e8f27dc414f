#include "app/engine/daemon/containers_conf.h"

#include <regex>

#include "app/config/atomic_file.h"
#include "app/engine/daemon/config_lines.h"
#include "app/engine/daemon/file_util.h"
#include "app/log/logger.h"

namespace kiv::engine {
namespace {

// Compiled on first use: most runs never read the file, and every run paid for compiling them
// at start-up.
struct Patterns {
  std::regex envOpen{R"(^env *= *\[$)"};
  std::regex envClose{R"(^]$)"};
  std::regex envEntry{R"re(^"([a-zA-Z0-9_-]+)=(.*)" ?,?$)re"};
  std::regex selinux{R"(^selinux_enabled *= *(true|false)$)"};
  std::regex label{R"(^label *= *(true|false)$)"};
};

const Patterns &Pattern() {
  static const Patterns patterns;
  return patterns;
}

} // namespace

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
  std::string section;
  bool inEnv = false;
  for (const auto &line : SplitConfigLines(text)) {
    std::string trimmed = TrimBlanks(line);
    if (auto name = SectionName(trimmed)) {
      section = *name;
      if (section == "engine" || section == "containers") {
        continue;
      }
    }
    if (section != "engine" && section != "containers") {
      irrelevantLines.push_back(line);
      continue;
    }
    if (trimmed.empty()) {
      continue;
    }
    std::smatch m;
    if (section == "engine") {
      if (MatchLine(trimmed, Pattern().envOpen)) {
        inEnv = true;
      } else if (inEnv && MatchLine(trimmed, Pattern().envClose)) {
        inEnv = false;
      } else if (inEnv) {
        if (!MatchLine(trimmed, Pattern().envEntry, &m)) {
          log.Warn("cannot parse the engine environment values in containers.conf");
          return false;
        }
        std::string variable = UpperCase(m[1].str());
        if (variable == "HTTP_PROXY") {
          HttpProxy = m[2].str();
        } else if (variable == "HTTPS_PROXY") {
          HttpsProxy = m[2].str();
        } else {
          std::string entry = trimmed;
          while (!entry.empty() && entry.back() == ',') {
            entry.pop_back();
          }
          extraEngineEnvLines.push_back("  " + entry);
        }
      } else if (MatchLine(trimmed, Pattern().selinux, &m)) {
        SelinuxEnabled = m[1].str() == "true";
      } else {
        extraEngineLines.push_back(line);
      }
      continue;
    }
    if (MatchLine(trimmed, Pattern().label, &m)) {
      Label = m[1].str() == "true";
    } else {
      extraContainersLines.push_back(line);
    }
  }
  loaded = true;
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
    env.push_back("  \"HTTP_PROXY=" + HttpProxy + "\"");
  }
  if (!HttpsProxy.empty()) {
    env.push_back("  \"HTTPS_PROXY=" + HttpsProxy + "\"");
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
  if (!config::WriteFileAtomic(path_, content, 0644, config::ModePolicy::KeepExisting, &reason)) {
    log.Error("cannot write to containers.conf: %s", reason);
    return false;
  }
  log.Info("containers.conf updated");
  return true;
}

} // namespace kiv::engine
