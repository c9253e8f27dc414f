#include "app/engine/daemon/docker_conf.h"

#include <regex>
#include <set>

#include "app/engine/daemon/config_lines.h"
#include "app/engine/daemon/file_util.h"
#include "app/engine/daemon/systemd_words.h"
#include "app/host/atomic_file.h"
#include "app/log/logger.h"
#include "app/text/json.h"
#include "app/text/url.h"

namespace kiv::engine {
namespace {

// Compiled on first use rather than at every start of the program.
const std::regex &EnvironmentLine() {
  static const std::regex pattern(R"re(^Environment[ \t]*=[ \t]*(.*)$)re");
  return pattern;
}

} // namespace

std::string IndentedJson(const nlohmann::json &value) {
  return text::EscapeJsonMarkup(
      value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

DockerConf::DockerConf(std::string daemonJsonPath, std::string proxyDropInPath)
    : jsonPath_(std::move(daemonJsonPath)), proxyPath_(std::move(proxyDropInPath)) {}

bool DockerConf::IsChanged() const {
  return changedJson || changedProxy;
}

std::vector<std::pair<std::string, std::string>> DockerConf::Settings() const {
  auto value = [this](const char *key) -> std::string {
    auto it = data.find(key);
    if (it == data.end()) {
      return "";
    }
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  return {{"selinux-enabled", value("selinux-enabled")},
          {"log-driver", value("log-driver")},
          {"log-opts", value("log-opts")},
          {"HTTP_PROXY", HttpProxy},
          {"HTTPS_PROXY", HttpsProxy}};
}

bool DockerConf::Load() {
  bool json = loadJson();
  bool proxy = loadProxy();
  return json || proxy;
}

bool DockerConf::HasIpv6AddressPool() {
  // Read on its own: this is asked before the configuration is loaded for changing, and Load
  // reports an unreadable file.
  std::string text;
  std::string reason;
  if (!ReadWholeFile(jsonPath_, &text, &reason)) {
    return false;
  }
  if (!text::JsonDepthWithin(text)) {
    return false;
  }
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("default-address-pools") ||
      !parsed["default-address-pools"].is_array()) {
    return false;
  }
  for (const auto &pool : parsed["default-address-pools"]) {
    if (pool.is_object() && pool.contains("base") && pool["base"].is_string() &&
        pool["base"].get<std::string>().find(':') != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool DockerConf::loadJson() {
  auto &log = log::Get();
  loadedJson = changedJson = false;
  if (PathKnownMissing(jsonPath_)) {
    log.Info("missing docker docker.json configuration file %s", jsonPath_);
    data = nlohmann::json::object();
    loadedJson = true;
    return true;
  }
  std::string text;
  std::string reason;
  if (!ReadWholeFile(jsonPath_, &text, &reason)) {
    log.Error("cannot read the docker.json configuration %s", reason);
    return false;
  }
  if (!text::JsonDepthWithin(text)) {
    log.Error("cannot extract the docker.json configuration: %s", text::JsonTooDeepReason());
    return false;
  }
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    log.Error("cannot extract the docker.json configuration: %s",
              parsed.is_discarded() ? std::string("not valid JSON")
                                    : std::string("not a JSON object"));
    return false;
  }
  data = std::move(parsed);
  loadedJson = true;
  return true;
}

std::optional<std::string> DockerConf::takeProxyAssignments(const std::string &value) {
  // One line may carry several assignments; only the installer's own are taken out of it.
  auto words = SplitSystemdWords(value);
  if (!words) {
    return std::nullopt;
  }
  std::string kept;
  bool took = false;
  for (const auto &word : *words) {
    auto eq = word.value.find('=');
    std::string name = UpperCase(TrimBlanks(word.value.substr(0, eq)));
    std::string *target = name == "HTTP_PROXY"    ? &HttpProxy
                          : name == "HTTPS_PROXY" ? &HttpsProxy
                                                  : nullptr;
    if (eq == std::string::npos || target == nullptr) {
      kept += (kept.empty() ? "" : " ") + word.raw;
      continue;
    }
    // Exactly what systemd hands the engine: blanks inside the quotes are part of the value.
    std::string written = word.value.substr(eq + 1);
    *target = UnescapeSystemdSpecifiers(written);
    // A lone "%" (as earlier installers wrote a percent-encoded password) is a specifier to
    // systemd, so the value it reads is not the one meant.
    proxyNotEscaped_ = proxyNotEscaped_ || EscapeSystemdSpecifiers(*target) != written;
    took = true;
  }
  return took ? kept : value;
}

bool DockerConf::loadProxy() {
  auto &log = log::Get();
  loadedProxy = changedProxy = proxyNotEscaped_ = false;
  irrelevantLines.clear();
  extraServiceLines.clear();
  HttpProxy.clear();
  HttpsProxy.clear();
  if (PathKnownMissing(proxyPath_)) {
    log.Info("missing docker proxy configuration file %s", proxyPath_);
    loadedProxy = true;
    return true;
  }
  std::string text;
  std::string reason;
  if (!ReadWholeFile(proxyPath_, &text, &reason)) {
    log.Warn("cannot load the docker systemctl file: %s", reason);
    return false;
  }
  std::string section;
  for (const auto &line : SplitConfigLines(text)) {
    std::string trimmed = TrimBlanks(line);
    if (auto name = SectionName(trimmed)) {
      section = *name;
      if (section == "Service") {
        continue;
      }
    }
    if (section != "Service") {
      irrelevantLines.push_back(line);
      continue;
    }
    if (trimmed.empty()) {
      continue;
    }
    std::smatch m;
    if (MatchLine(trimmed, EnvironmentLine(), &m)) {
      if (auto kept = takeProxyAssignments(m[1].str())) {
        // An empty "Environment=" is the operator's too: it clears what came before.
        if (*kept == m[1].str()) {
          extraServiceLines.push_back(trimmed);
        } else if (!kept->empty()) {
          extraServiceLines.push_back("Environment=" + *kept);
        }
        continue;
      }
    }
    extraServiceLines.push_back(trimmed);
  }
  loadedProxy = true;
  return true;
}

void DockerConf::UpdateSelinuxLabeling() {
  auto &log = log::Get();
  if (!loadedJson) {
    log.Error("invalid usage - docker.json configuration not loaded");
    return;
  }
  auto it = data.find("selinux-enabled");
  if (it != data.end()) {
    if (it->is_boolean() && !it->get<bool>()) {
      log.Debug("selinux labeling of docker containers is already disabled");
      return;
    }
    log.Info("disabling selinux labeling of docker containers");
  } else {
    log.Debug("disabling selinux labeling of docker containers");
  }
  data["selinux-enabled"] = false;
  changedJson = true;
}

namespace {

bool SyslogTakesLogOption(const std::string &name) {
  // What dockerd's syslog driver validates, and what dockerd takes for every driver (the
  // delivery mode and the cache that keeps "docker logs" working).
  static const std::set<std::string> kTaken = {"env",
                                               "env-regex",
                                               "labels",
                                               "labels-regex",
                                               "tag",
                                               "syslog-address",
                                               "syslog-facility",
                                               "syslog-format",
                                               "syslog-tls-ca-cert",
                                               "syslog-tls-cert",
                                               "syslog-tls-key",
                                               "syslog-tls-skip-verify",
                                               "mode",
                                               "max-buffer-size",
                                               "cache-disabled",
                                               "cache-max-size",
                                               "cache-max-file",
                                               "cache-compress"};
  return kTaken.contains(name);
}

} // namespace

void DockerConf::UseSyslog() {
  auto &log = log::Get();
  if (!loadedJson) {
    log.Error("invalid usage - docker.json configuration not loaded");
    return;
  }
  // dockerd refuses to start when the syslog driver is given an option it does not know, such
  // as json-file's rotation. Rotation of the syslog files is the host's logrotate rule.
  std::vector<std::string> foreign;
  if (data.contains("log-opts") && data["log-opts"].is_object()) {
    for (const auto &[name, value] : data["log-opts"].items()) {
      if (!SyslogTakesLogOption(name)) {
        foreign.push_back(name);
      }
    }
  }
  std::string previousDriver = "json-file";
  if (data.contains("log-driver") && data["log-driver"].is_string()) {
    previousDriver = data["log-driver"].get<std::string>();
  }
  for (const auto &name : foreign) {
    log.Warn("the log option %s (%s driver) is left out: the syslog driver does not take it", name,
             previousDriver);
    data["log-opts"].erase(name);
    changedJson = true;
  }
  bool hasOptions = data.contains("log-opts");
  bool tagConfigured = false;
  if (hasOptions) {
    log.Debug("syslog options is present");
    const auto &opts = data["log-opts"];
    if (opts.is_object() && opts.contains("tag") && opts["tag"] == "{{.Name}}") {
      log.Debug("syslog options tag is properly configured");
      tagConfigured = true;
    }
  } else {
    log.Info("no syslog options configured");
  }
  if (data.contains("log-driver") && data["log-driver"] == "syslog" && hasOptions &&
      tagConfigured) {
    log.Debug("docker syslog is already configured, not touching");
    return;
  }
  log.Debug("configuring docker to log via syslog");
  data["log-driver"] = "syslog";
  if (hasOptions) {
    // Options that are not an object cannot hold a tag; they are replaced by one that can.
    if (!data["log-opts"].is_object()) {
      data["log-opts"] = nlohmann::json::object();
    }
    data["log-opts"]["tag"] = "{{.Name}}";
  } else {
    data["log-opts"] = {{"tag", "{{.Name}}"}, {"labels", "dev"}, {"syslog-facility", "daemon"}};
  }
  changedJson = true;
}

void DockerConf::UpdateEngineProxy(const std::string &proxyUrl) {
  auto &log = log::Get();
  if (!loadedProxy) {
    log.Error("invalid usage - docker proxy configuration not loaded");
    return;
  }
  if (proxyNotEscaped_) {
    log.Info("the docker proxy configuration holds a proxy value that systemd would expand: "
             "writing it anew");
    changedProxy = true;
  }
  if (HttpProxy != proxyUrl) {
    log.Debug("updating docker daemon http proxy");
    HttpProxy = proxyUrl;
    changedProxy = true;
  }
  if (HttpsProxy != proxyUrl) {
    log.Debug("updating docker daemon https proxy");
    HttpsProxy = proxyUrl;
    changedProxy = true;
  }
}

bool DockerConf::Restore() {
  return backups_.RestoreAll();
}

bool DockerConf::Dump() {
  bool ok = true;
  if (loadedJson && changedJson) {
    ok = writeJson() && ok;
  }
  if (loadedProxy && changedProxy) {
    ok = writeProxy() && ok;
  }
  return ok;
}

bool DockerConf::writeJson() {
  auto &log = log::Get();
  std::string reason;
  if (!backups_.Keep(jsonPath_, &reason)) {
    log.Error("cannot keep a copy of docker.json: %s", reason);
    return false;
  }
  if (PathKnownMissing(jsonPath_)) {
    std::string dir = ParentDirectory(jsonPath_);
    if (!MakeDirectories(dir, 0755, &reason)) {
      log.Error("cannot create the docker.json directory: %s", reason);
      return false;
    }
    log.Info("created missing docker.json configuration directory %s", dir);
  }
  std::string text = IndentedJson(data);
  if (!host::WriteFileAtomic(jsonPath_, text, 0644, host::ModePolicy::KeepExisting, &reason)) {
    log.Error("cannot write to docker.json: %s", reason);
    return false;
  }
  log.Info("docker.json updated");
  return true;
}

bool DockerConf::writeProxy() {
  auto &log = log::Get();
  std::string reason;
  if (!backups_.Keep(proxyPath_, &reason)) {
    log.Error("cannot keep a copy of the docker proxy configuration: %s", reason);
    return false;
  }
  if (PathKnownMissing(proxyPath_)) {
    std::string dir = ParentDirectory(proxyPath_);
    if (!MakeDirectories(dir, 0755, &reason)) {
      log.Error("cannot create the docker proxy configuration directory: %s", reason);
      return false;
    }
    log.Info("created missing docker proxy configuration directory %s", dir);
  }
  std::string content;
  for (const auto &line : irrelevantLines) {
    content += line + "\n";
  }
  content += "[Service]\n";
  for (const auto &line : extraServiceLines) {
    content += line + "\n";
  }
  if (!HttpProxy.empty()) {
    content +=
        "Environment=" + QuoteSystemdWord("HTTP_PROXY=" + EscapeSystemdSpecifiers(HttpProxy)) +
        "\n";
  }
  if (!HttpsProxy.empty()) {
    content +=
        "Environment=" + QuoteSystemdWord("HTTPS_PROXY=" + EscapeSystemdSpecifiers(HttpsProxy)) +
        "\n";
  }
  // systemd reads drop-ins as root; a proxy login in one must not be readable by every user.
  bool hasLogin = text::UrlHasUserinfo(HttpProxy) || text::UrlHasUserinfo(HttpsProxy);
  if (!host::WriteFileAtomic(proxyPath_, content, hasLogin ? 0600 : 0644,
                             hasLogin ? host::ModePolicy::Exact : host::ModePolicy::KeepExisting,
                             &reason)) {
    log.Error("cannot write to docker proxy configuration: %s", reason);
    return false;
  }
  log.Info("docker proxy configuration updated");
  return true;
}

} // namespace kiv::engine
