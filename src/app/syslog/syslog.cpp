/*
 * Puts the rsyslog and logrotate rules in place, previews them and takes them away again. Install
 * and PlannedRuleFiles both get their text from ruleText, which looks up a carried template and
 * can swap the log directory in it, so the preview and the written files share one source. Once
 * rsyslog is found, Install is a chain that stops at the first failure: rule files, then the
 * SELinux label, then the restart that makes rsyslog read the new rules. No state is kept between
 * calls.
 */
#include "app/syslog/syslog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/build/embedded_files.h"
#include "app/host/atomic_file.h"
#include "app/host/paths.h"
#include "app/host/process_runner.h"
#include "app/log/logger.h"

namespace kiv::syslog {
namespace {

using namespace std::chrono_literals;

std::string Together(const host::ProcessResult &r) {
  return r.output + r.errorOutput;
}

// The runner's own reason wins; without one the text is built from the status, such as "exit
// status 1".
std::string FailureOf(const host::ProcessResult &r) {
  return r.error.empty() ? std::string("exit status ") + std::to_string(r.exitStatus) : r.error;
}

host::ProcessResult RunTool(std::vector<std::string> argv, std::chrono::milliseconds deadline) {
  host::ProcessRequest request;
  request.argv = std::move(argv);
  request.deadline = deadline;
  return host::GetProcessRunner().Run(request);
}

// Trailing slashes are dropped, so "/data/logs/" becomes "/data/logs". With one left, rendered
// paths would hold "//" and the SELinux pattern made in setSelinuxContext would ask for two
// slashes. A lone "/" stays.
std::string getLogPath(const config::Configuration &cfg) {
  std::string dir = host::JoinPath(cfg.application.installationPath, cfg.application.logsPath);
  while (dir.size() > 1 && dir.back() == '/') {
    dir.pop_back();
  }
  return dir;
}

// Follows symbolic links, so a link to a directory counts as a directory.
bool dirExists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool OnSearchPath(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  // The bound is inclusive so that a trailing colon still yields its empty last entry, which
  // stands for the current directory: "/bin:" tries /bin and then ".".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return false;
}

// The rule text of a carried template; nothing when the installer lacks it (logged).
std::optional<std::string> ruleText(const char *templateName, const std::string &logDirectory,
                                    bool logDirectoryPresent) {
  auto text = build::FindEmbedded(templateName);
  if (!text) {
    log::Get().Error("cannot read embedded rsyslog template file: %s",
                     std::string("no carried file ") + templateName);
    return std::nullopt;
  }
  // When the log directory is not on disk the template keeps its own /var/log paths, so the rules
  // do not point at a place that does not exist.
  return logDirectoryPresent ? RenderLogTemplate(*text, logDirectory) : std::string(*text);
}

bool writeFile(const std::string &directory, const std::string &name, const char *templateName,
               const std::string &logDirectory) {
  auto &log = log::Get();
  auto content = ruleText(templateName, logDirectory, dirExists(logDirectory));
  if (!content) {
    return false;
  }
  std::string path = directory + "/" + name;
  std::string reason;
  // Replaced whole, so rsyslog never reads half a rule file; an existing file gets 0644 too.
  if (!host::WriteFileAtomic(path, *content, 0644, host::ModePolicy::Exact, &reason)) {
    log.Error("cannot create config file %s: %s", path, reason);
    return false;
  }
  return true;
}

bool removeFile(const std::string &directory, const std::string &name) {
  std::string path = directory + "/" + name;
  struct stat st;
  // Looks at the entry itself, so a dangling link counts as present and is unlinked. Errors other
  // than ENOENT fall through to unlink, whose failure is then logged with its reason.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    log::Get().Debug("no config file %s exists, nothing to delete", path);
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    log::Get().Error("failed removing config file %s: %s", path, std::strerror(errno));
    return false;
  }
  return true;
}

bool reloadRsyslog() {
  log::Get().Debug("starting rsyslog restart");
  auto r = RunTool({"systemctl", "restart", "rsyslog"}, 10s);
  if (!r.Ok()) {
    log::Get().Error("failed reloading rsyslog: %s\n%s", FailureOf(r), Together(r));
    return false;
  }
  return true;
}

bool hasSelinuxContext(const std::string &logDirectory) {
  auto r = RunTool({"ls", "-Zd", logDirectory}, 0ms);
  if (!r.Ok()) {
    // An ls without -Z (busybox's, say) is a host without SELinux tools: no reason to fail.
    log::Get().Warn("cannot read selinux context of the log directory: %s", FailureOf(r));
    return false;
  }
  if (Together(r).find("var_log_t") != std::string::npos) {
    log::Get().Debug("log dir selinux context is correct");
    return true;
  }
  log::Get().Debug("log dir selinux context is missing");
  return false;
}

// Missing SELinux tools count as success, because Install stops at false and would then leave
// rsyslog without its restart.
bool setSelinuxContext(const std::string &logDirectory) {
  auto &log = log::Get();
  if (hasSelinuxContext(logDirectory)) {
    return true;
  }
  if (!OnSearchPath("semanage")) {
    log.Info("'semanage' command not found, will not set directory context for the log directory");
    return true;
  }
  if (!OnSearchPath("restorecon")) {
    log.Info(
        "'restorecon' command not found, will not set directory context for the log directory");
    return true;
  }
  log.Debug("changing selinux context of the log directory %s", logDirectory);
  // One 30 second budget covers both tools: if semanage takes 12 seconds, restorecon gets about
  // 18.
  auto end = std::chrono::steady_clock::now() + 30s;
  // This records the rule in the policy and must come first, as restorecon applies what the policy
  // says to files already there. The "(/.*)?" makes the rule cover the directory itself and
  // everything below it.
  auto r = RunTool({"semanage", "fcontext", "-a", "-t", "var_log_t", logDirectory + "(/.*)?"}, 30s);
  if (!r.Ok()) {
    log.Error("cannot set selinux context of the log directory: %s", FailureOf(r));
    return false;
  }
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // The floor of 1 ms keeps the deadline positive when semanage has used up the budget.
  auto restore =
      RunTool({"restorecon", "-Rv", logDirectory}, std::max(left, std::chrono::milliseconds(1)));
  if (!restore.Ok()) {
    log.Error("cannot restore selinux context of the log directory: %s", FailureOf(restore));
    return false;
  }
  return true;
}

} // namespace

// The search moves on in the template, never in the output, so a log directory that itself
// contains "/var/log" is not replaced again. With "/var/log/kiv", the text "/var/log/a.log" has
// its hit at 0, the directory is written, the search resumes at 8, and "/a.log" follows:
// "/var/log/kiv/a.log".
std::string RenderLogTemplate(std::string_view templateText, const std::string &logDirectory) {
  std::string out;
  const std::string_view needle = "/var/log";
  size_t pos = 0;
  while (true) {
    size_t hit = templateText.find(needle, pos);
    if (hit == std::string_view::npos) {
      out.append(templateText.substr(pos));
      return out;
    }
    out.append(templateText.substr(pos, hit - pos)).append(logDirectory);
    pos = hit + needle.size();
  }
}

bool HasSyslog() {
  return HasSyslog(SyslogPaths());
}

bool HasSyslog(const SyslogPaths &paths) {
  struct stat st;
  // Just ENOENT means absent; a directory that cannot be examined for another reason counts as
  // present.
  return !(::stat(paths.rsyslogDirectory.c_str(), &st) != 0 && errno == ENOENT);
}

bool Install(const config::Configuration &cfg, const SyslogPaths &paths) {
  auto &log = log::Get();
  if (dirExists(paths.logrotateDirectory) &&
      !writeFile(paths.logrotateDirectory, kInstallerLogrotateFileName, kInstallerLogrotateTemplate,
                 "")) {
    return false;
  }
  if (!HasSyslog(paths)) {
    log.Info("no %s dir exists, won't install rsyslog configuration", paths.rsyslogDirectory);
    return true;
  }
  log.Debug("installing log configuration");
  std::string logDirectory = getLogPath(cfg);
  // The restart stays last so that rsyslog starts with both rule files written and the label step
  // done. Files written before a failing step stay on disk.
  return writeFile(paths.rsyslogDirectory, kRsyslogFileName, kRsyslogTemplate, logDirectory) &&
         writeFile(paths.logrotateDirectory, kLogrotateFileName, kLogrotateTemplate,
                   logDirectory) &&
         setSelinuxContext(logDirectory) && reloadRsyslog();
}

// Lists the files in the order Install writes them. With logrotate but no rsyslog the list holds
// the installer's own rule alone; an empty list means there is nothing to write, which differs
// from the missing result for an absent template.
std::optional<std::vector<RuleFile>> PlannedRuleFiles(const config::Configuration &cfg,
                                                      const SyslogPaths &paths) {
  std::vector<RuleFile> files;
  if (dirExists(paths.logrotateDirectory)) {
    auto own = ruleText(kInstallerLogrotateTemplate, "", false);
    if (!own) {
      return std::nullopt;
    }
    files.push_back({paths.logrotateDirectory + "/" + kInstallerLogrotateFileName, *own});
  }
  if (!HasSyslog(paths)) {
    return files;
  }
  // An install prepares the log directory before it writes the rules.
  const std::string logDirectory = getLogPath(cfg);
  auto rules = ruleText(kRsyslogTemplate, logDirectory, true);
  auto rotation = ruleText(kLogrotateTemplate, logDirectory, true);
  // Both templates are looked up before this test, so each missing one gets its own log line.
  if (!rules || !rotation) {
    return std::nullopt;
  }
  files.push_back({paths.rsyslogDirectory + "/" + kRsyslogFileName, *rules});
  files.push_back({paths.logrotateDirectory + "/" + kLogrotateFileName, *rotation});
  return files;
}

bool Uninstall(const SyslogPaths &paths) {
  log::Get().Debug("removing log configuration");
  // The results of the two logrotate removals are not used, since false can simply mean there was
  // no file. They also call for no restart, because logrotate reads its rules at each run.
  removeFile(paths.logrotateDirectory, kLogrotateFileName);
  removeFile(paths.logrotateDirectory, kInstallerLogrotateFileName);
  if (removeFile(paths.rsyslogDirectory, kRsyslogFileName)) {
    return reloadRsyslog();
  }
  return true;
}

} // namespace kiv::syslog
