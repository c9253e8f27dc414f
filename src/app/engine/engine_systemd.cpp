/*
 * Installs and removes the systemd unit for the station, together with the installer copy that the
 * unit is expected to start. Installing writes the copy first, then the unit, and then enables a
 * new unit or reloads systemd for a rewritten one, so a unit is not put in place before its
 * program. Uninstalling disables the unit while its file still exists, then removes the copy and
 * last the file. The unit file itself is the only record: its presence and its ExecStart program
 * decide what there is to do.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/config/config_map.h"
#include "app/engine/daemon/config_lines.h"
#include "app/engine/daemon/file_util.h"
#include "app/engine/daemon/systemd_words.h"
#include "app/engine/engine.h"
#include "app/engine/systemd_unit.h"
#include "app/host/atomic_file.h"
#include "app/host/process_runner.h"
#include "app/log/logger.h"

namespace kiv::engine {
namespace {

host::ProcessResult Systemctl(const std::string &verb) {
  host::ProcessRequest request;
  request.argv = {"systemctl", verb, kSystemdServiceName};
  return host::GetProcessRunner().Run(request);
}

// Prefers the runner's own error text; when that is empty, the exit status is reported, as in
// "exit status 1".
std::string FailureOf(const host::ProcessResult &r) {
  return r.error.empty() ? std::string("exit status ") + std::to_string(r.exitStatus) : r.error;
}

// The program a unit's ExecStart= runs, without systemd's prefixes ("-", "@", "+", ...); empty
// when the unit has none.
std::string ExecStartProgram(const std::string &unit) {
  // Each ExecStart line replaces the value before it, and an empty one clears it, as systemd does
  // with a reset: "ExecStart=" followed by "ExecStart=/opt/x up" gives "/opt/x".
  std::string program;
  for (const auto &line : SplitConfigLines(unit)) {
    std::string trimmed = TrimBlanks(line);
    if (!trimmed.starts_with("ExecStart")) {
      continue;
    }
    std::string rest = TrimBlanks(trimmed.substr(std::string("ExecStart").size()));
    // Tells ExecStart from longer keys with the same beginning: "ExecStart = /a" leaves "= /a" and
    // counts, while "ExecStartPre=/a" leaves "Pre=/a" and is passed over.
    if (!rest.starts_with("=")) {
      continue;
    }
    auto words = SplitSystemdWords(rest.substr(1));
    program.clear();
    if (words && !words->empty()) {
      program = words->front().value;
      // "-/opt/x" becomes "/opt/x". A word made of prefixes alone finds no other character, and
      // the erase then empties it.
      program.erase(0, program.find_first_not_of("-@:+!|"));
    }
  }
  return program;
}

} // namespace

std::string Engine::selfCopyPath() const {
  return JoinPaths(cfg_.application.installationPath, kInstallerCopyName);
}

std::string Engine::unitPath() const {
  return JoinPaths(host_.systemdUnitDirectory, kSystemdServiceName);
}

bool Engine::InstallSystemdService() {
  if (!hasBackend("install the systemd service")) {
    return false;
  }
  auto &log = log::Get();
  auto unitTemplate = SystemdTemplateFor(cfg_.type.engine);
  if (!unitTemplate) {
    log.Debug("no systemd service is needed for the %s engine", cfg_.type.engine);
    return true;
  }
  // Done before the unit is looked at, so an installation whose unit stays untouched still gets
  // the current installer.
  if (!createSelfCopy()) {
    return false;
  }
  struct stat st;
  // `errno` is read only after a failed stat. ENOENT means there is a unit to create; any other
  // error is a warning, and the install goes on without a boot unit.
  bool exists = ::stat(unitPath().c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    log.Warn("systemd service not detected, service %s cannot be created: %s", kSystemdServiceName,
             std::strerror(errno));
    return true;
  }
  if (exists) {
    auto program = unitProgram();
    // Not readable differs from having no program: an unreadable unit is left as it is, while one
    // without ExecStart yields an empty string, which does not equal the copy's path, and is
    // written anew.
    if (!program) {
      return true;
    }
    if (*program == selfCopyPath()) {
      log.Debug("systemd service %s already exists, not touching", kSystemdServiceName);
      return true;
    }
    // An earlier install elsewhere: at boot the unit would start a copy that may be gone.
    log.Info("systemd service %s starts %s, not this installation's copy: writing it anew",
             kSystemdServiceName, program->empty() ? std::string("nothing") : *program);
  } else {
    log.Info("creating systemd service %s", kSystemdServiceName);
  }
  // Rendered completely before the file is written, so a template error leaves an existing unit as
  // it was.
  auto rendered = RenderSystemdUnit(*unitTemplate, config::GetConfigMap(cfg_));
  if (!rendered.ok) {
    // Execution errors name the action being executed; everything else failed while parsing.
    if (rendered.error.find(": executing \"") != std::string::npos) {
      log.Error("cannot execute the systemd template file: %s", rendered.error);
    } else {
      log.Error("cannot parse the systemd template file: %s", rendered.error);
    }
    return false;
  }
  std::string reason;
  if (!host::WriteFileAtomic(unitPath(), rendered.text, 0644, host::ModePolicy::Exact, &reason)) {
    log.Error("cannot write systemd config file: %s", reason);
    return false;
  }
  if (exists) {
    // Already enabled: the wants link names the unit's path, which stays. systemd only needs to
    // read the unit again.
    host::ProcessRequest request;
    request.argv = {"systemctl", "daemon-reload"};
    auto reloaded = host::GetProcessRunner().Run(request);
    if (!reloaded.Ok()) {
      log.Error("failed reloading systemd: %s\n%s", FailureOf(reloaded),
                reloaded.output + reloaded.errorOutput);
      return false;
    }
    return true;
  }
  log.Info("enabling systemd service %s to restart containers on reboot", kSystemdServiceName);
  auto enabled = Systemctl("enable");
  if (!enabled.Ok()) {
    log.Error("failed enabling systemd service: %s\n%s", FailureOf(enabled),
              enabled.output + enabled.errorOutput);
    return false;
  }
  return true;
}

std::optional<std::string> Engine::unitProgram() const {
  std::string unit;
  std::string reason;
  if (!ReadWholeFile(unitPath(), &unit, &reason)) {
    log::Get().Warn("cannot read systemd service %s: %s", kSystemdServiceName, reason);
    return std::nullopt;
  }
  return ExecStartProgram(unit);
}

bool Engine::createSelfCopy() {
  auto &log = log::Get();
  struct stat st;
  // lstat looks at the link itself and realpath below follows it, so a missing link and a target
  // that cannot be resolved are reported apart.
  if (::lstat(host_.selfExecutable.c_str(), &st) != 0) {
    log.Error("cannot get the path of the running installer: %s", std::strerror(errno));
    return false;
  }
  char resolved[PATH_MAX];
  if (::realpath(host_.selfExecutable.c_str(), resolved) == nullptr) {
    log.Error("cannot get the full path of the running installer: %s", std::strerror(errno));
    return false;
  }
  std::string copy = selfCopyPath();
  // Started from the installed copy, source and destination are the same file and there is nothing
  // to write.
  if (copy == resolved) {
    log.Info("not copying installer to itself");
    return true;
  }
  std::string content;
  std::string reason;
  if (!ReadWholeFile(resolved, &content, &reason)) {
    log.Error("cannot open running installer file: %s", reason);
    return false;
  }
  // Replaced whole under a temporary name: a copy that is running (or a crash halfway) never
  // leaves a truncated executable behind. Only root runs it, and a public build carries the
  // public front's private key: no one else may read it.
  if (!host::WriteFileAtomic(copy, content, 0700, host::ModePolicy::Exact, &reason)) {
    log.Error("cannot create the installer copy: %s", reason);
    return false;
  }
  log.Info("created self copy in the installation directory");
  return true;
}

bool Engine::UninstallSystemdService() {
  if (!hasBackend("uninstall the systemd service")) {
    return false;
  }
  auto &log = log::Get();
  struct stat st;
  if (::stat(unitPath().c_str(), &st) != 0) {
    log.Debug("systemd service not found, nothing to remove");
    return true;
  }
  log.Info("disabling systemd service %s", kSystemdServiceName);
  // Disabling needs the unit file, so it comes before the unlink. When it fails, both the copy and
  // the unit stay, and a repeated uninstall starts from the same state.
  auto disabled = Systemctl("disable");
  if (!disabled.Ok()) {
    log.Error("failed disabling systemd service: %s\n%s", FailureOf(disabled),
              disabled.output + disabled.errorOutput);
    return false;
  }
  // A copy that cannot be removed is only logged and does not stop the uninstall. The unit goes
  // last because its presence is what makes another run do this work again.
  removeSelfCopy();
  log.Info("removing systemd service");
  if (::unlink(unitPath().c_str()) != 0) {
    log.Error("failed removing config file %s: %s", kSystemdServiceName, std::strerror(errno));
    return false;
  }
  return true;
}

void Engine::removeSelfCopy() {
  auto &log = log::Get();
  std::string copy = selfCopyPath();
  struct stat st;
  // lstat also finds a symbolic link whose target is gone; the unlink below removes the link, not
  // what it points to.
  if (::lstat(copy.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      log.Debug("no installer copy found, skipping");
    } else {
      log.Warn("error when looking for the installer copy: %s", std::strerror(errno));
    }
    return;
  }
  // Works even when this process runs from the copy: Linux keeps the contents of an unlinked
  // executable until the last process using it ends.
  if (::unlink(copy.c_str()) != 0) {
    log.Warn("cannot remove installer copy %s: %s", copy, std::strerror(errno));
  }
}

} // namespace kiv::engine
