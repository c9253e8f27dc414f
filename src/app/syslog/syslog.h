#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/config/configuration.h"

namespace kiv::syslog {

/// Where the rule files go; tests point them elsewhere.
struct SyslogPaths {
  std::string rsyslogDirectory = "/etc/rsyslog.d";
  std::string logrotateDirectory = "/etc/logrotate.d";
};

/// Name of the rsyslog rule file and of its carried template.
inline constexpr const char *kRsyslogFileName = "kiv_containers.conf";
inline constexpr const char *kRsyslogTemplate = "syslog/rsyslog.conf";
/// Name of the logrotate file and of its carried template.
inline constexpr const char *kLogrotateFileName = "kiv_tovo";
inline constexpr const char *kLogrotateTemplate = "syslog/logrotate.conf";
/// Name of the rotation rule of the installer's own shared log, and of its carried text (the
/// shared log's place is fixed, so the log directory setting does not move it).
inline constexpr const char *kInstallerLogrotateFileName = "kiv-installer";
inline constexpr const char *kInstallerLogrotateTemplate = "syslog/logrotate-installer.conf";

/// Returns true unless /etc/rsyslog.d is known not to exist.
bool HasSyslog();
/// Returns true unless the directory is known not to exist.
bool HasSyslog(const SyslogPaths &paths);

/// Writes the rsyslog and logrotate rules, labels the log directory for SELinux and restarts
/// rsyslog. The installer's own log gets its rotation rule wherever logrotate is, rsyslog or not.
bool Install(const config::Configuration &cfg, const SyslogPaths &paths = SyslogPaths());

/// One rule file as `Install` writes it.
struct RuleFile {
  std::string path;
  std::string content;
};

/// The rule files `Install` would write with their content, none on a host without rsyslog;
/// nothing when a carried template is missing (logged).
std::optional<std::vector<RuleFile>> PlannedRuleFiles(const config::Configuration &cfg,
                                                      const SyslogPaths &paths = SyslogPaths());

/// Removes the rule files and restarts rsyslog when the rsyslog rules were removed.
bool Uninstall(const SyslogPaths &paths = SyslogPaths());

/// Returns the carried template with every "/var/log" replaced by the log directory.
std::string RenderLogTemplate(std::string_view templateText, const std::string &logDirectory);

} // namespace kiv::syslog
