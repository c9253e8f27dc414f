#pragma once

#include <string>
#include <vector>

namespace kiv::engine::corpus {

/// Which handler reads the file, and which of its files it is.
enum class HostFile { DaemonJson, DockerDropIn, ContainersConf };

/// An engine configuration file as operators keep them on their hosts.
struct HostCase {
  const char *name;
  HostFile file;
  std::string text;
  /// Lines of the operator's that must be in the written file as they are (text files).
  std::vector<std::string> keptLines;
  /// daemon.json: log options the syslog switch leaves out (each named in a warning).
  std::vector<std::string> leftOutLogOptions;
};

/// The proxy the corpus is reconfigured with: a login whose password holds a percent-encoded "@".
inline const std::string kCorpusProxy = "http://station:p%40ss@proxy.corp.example:3128";

inline const std::vector<HostCase> &HostCases() {
  static const std::vector<HostCase> cases = {
      {"daemon.json with json-file rotation",
       HostFile::DaemonJson,
       R"({
  "log-driver": "json-file",
  "log-opts": {"max-size": "10m", "max-file": "3"}
})",
       {},
       {"max-file", "max-size"}},
      {"daemon.json with local driver options",
       HostFile::DaemonJson,
       R"({"log-driver": "local", "log-opts": {"max-size": "20m", "max-file": "5", "compress": "true", "mode": "non-blocking"}, "live-restore": true})",
       {},
       {"compress", "max-file", "max-size"}},
      {"daemon.json with a registry mirror",
       HostFile::DaemonJson,
       R"({"registry-mirrors": ["https://mirror.gcr.io"], "insecure-registries": ["10.0.0.5:5000"], "max-concurrent-downloads": 6})",
       {},
       {}},
      {"daemon.json with default-address-pools",
       HostFile::DaemonJson,
       R"({"default-address-pools": [{"base": "172.80.0.0/16", "size": 24}, {"base": "172.90.0.0/16", "size": 24}]})",
       {},
       {}},
      {"Docker drop-in with several assignments on a line",
       HostFile::DockerDropIn,
       "[Service]\n"
       "Environment=\"HTTP_PROXY=http://old.corp.example:3128\" "
       "\"HTTPS_PROXY=http://old.corp.example:3128\" "
       "\"NO_PROXY=localhost,127.0.0.1,.corp.example\"\n",
       {"Environment=\"NO_PROXY=localhost,127.0.0.1,.corp.example\""},
       {}},
      {"Docker drop-in with a percent sign in the password",
       HostFile::DockerDropIn,
       "[Service]\n"
       "Environment=\"HTTP_PROXY=http://station:p%%40ss@proxy.corp.example:3128\"\n"
       "Environment=\"HTTPS_PROXY=http://station:p%%40ss@proxy.corp.example:3128\"\n"
       "Environment=\"NO_PROXY=localhost\"\n",
       {"Environment=\"NO_PROXY=localhost\""},
       {}},
      {"Docker drop-in with NO_PROXY and a unit section",
       HostFile::DockerDropIn,
       "[Unit]\nDescription=Docker behind the corporate proxy\n\n[Service]\n"
       "Environment=NO_PROXY=localhost,.svc TZ=UTC\n"
       "Environment=\"HTTP_PROXY=http://old.corp.example:3128\"\nLimitNOFILE=1048576\n",
       {"Description=Docker behind the corporate proxy",
        "Environment=NO_PROXY=localhost,.svc TZ=UTC", "LimitNOFILE=1048576"},
       {}},
      {"containers.conf with sub-tables",
       HostFile::ContainersConf,
       "[containers]\nlog_size_max = 10485760\n\n[engine]\ncgroup_manager = \"cgroupfs\"\n\n"
       "[engine.runtimes]\nrunc = [\"/usr/bin/runc\", \"/usr/sbin/runc\"]\n\n"
       "[network]\nnetwork_backend = \"netavark\"\n",
       {"log_size_max = 10485760", "cgroup_manager = \"cgroupfs\"", "[engine.runtimes]",
        "runc = [\"/usr/bin/runc\", \"/usr/sbin/runc\"]", "network_backend = \"netavark\""},
       {}},
      {"containers.conf with one-line arrays",
       HostFile::ContainersConf,
       "[containers]\ndefault_capabilities = [\"CHOWN\", \"NET_RAW\", \"SETUID\"]\nlabel = true\n"
       "[engine]\nenv = [\"TZ=UTC\", \"HTTP_PROXY=http://old.corp.example:3128\"]\n"
       "selinux_enabled = true\n",
       {"default_capabilities = [\"CHOWN\", \"NET_RAW\", \"SETUID\"]", "  \"TZ=UTC\","},
       {}},
      {"containers.conf with comments",
       HostFile::ContainersConf,
       "# Podman settings of this host\n[engine] # the engine\n# runtime = \"crun\"\n"
       "events_logger = \"file\" # no journald here\nenv = [\n  \"LANG=C.UTF-8\", # for the hooks\n"
       "]\nselinux_enabled = false # labels off\n[containers]\nlabel = false\n",
       {"# Podman settings of this host", "# runtime = \"crun\"",
        "events_logger = \"file\" # no journald here", "  \"LANG=C.UTF-8\","},
       {}},
  };
  return cases;
}

} // namespace kiv::engine::corpus
