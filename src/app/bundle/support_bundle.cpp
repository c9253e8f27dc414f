#include "app/bundle/support_bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/build/version.h"
#include "app/bundle/mask.h"
#include "app/config/installation_paths.h"
#include "app/config/persistence.h"
#include "app/engine/daemon/containers_conf.h"
#include "app/engine/daemon/docker_conf.h"
#include "app/engine/engine.h"
#include "app/engine/systemd_unit.h"
#include "app/host/atomic_file.h"
#include "app/host/file_io.h"
#include "app/host/paths.h"
#include "app/log/logger.h"
#include "app/syslog/syslog.h"

namespace kiv::bundle {

namespace {

class Host : public HostFiles {
public:
  explicit Host(uid_t applicationUser) : applicationUser_(applicationUser) {}

  Read ReadFile(const std::string &path, size_t limit, std::string *content, bool *cut,
                std::string *why) override {
    // Every user may create files in the run logs' directory: there only a file of this run's
    // own user is read. Elsewhere the station's user can write some of the directories (the
    // identity directory, what containers mount). Never through a link, a FIFO or a second name,
    // or a planted one would copy any file of the host into the bundle or hang it.
    bool shared = path.starts_with(std::string(log::kRunLogDirectory) + "/");
    std::vector<uid_t> owners = {::geteuid()};
    if (!shared) {
      owners.push_back(0);
      owners.push_back(applicationUser_);
    }
    host::OwnedRead read = host::ReadOwnedFile(path, owners, limit);
    *cut = read.cut;
    *why = read.why;
    *content = std::move(read.content);
    switch (read.status) {
    case host::OwnedRead::Status::Ok:
      return Read::Ok;
    case host::OwnedRead::Status::Missing:
      return Read::Missing;
    case host::OwnedRead::Status::Refused:
      return Read::Refused;
    case host::OwnedRead::Status::Failed:
      break;
    }
    return Read::Failed;
  }

  std::vector<std::string> List(const std::string &dir, const std::string &prefix) override {
    std::vector<std::string> names;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) {
      return names;
    }
    while (const dirent *e = ::readdir(d)) {
      std::string name = e->d_name;
      struct stat st {};
      if (name.rfind(prefix, 0) == 0 && ::lstat((dir + "/" + name).c_str(), &st) == 0 &&
          S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid()) {
        names.push_back(name);
      }
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  bool WriteBundle(const std::string &path, const std::string &bytes, std::string *why) override {
    return host::WriteFileAtomic(path, bytes, 0600, host::ModePolicy::Exact, why);
  }

private:
  uid_t applicationUser_;
};

// Each host file lands at the same path below "host/".
std::string HostEntry(const std::string &path) {
  return std::string(kBundleTop) + "/host" + (path.starts_with('/') ? "" : "/") + path;
}

std::string Iso8601(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Container names as file names: the engines allow "/" only as Docker's leading one. A name too
// long for the archive's name field keeps its start and gets a hash of the whole name, so it
// stays unique and one long name cannot cost the whole bundle.
std::string FileNameOf(std::string name) {
  std::replace(name.begin(), name.end(), '/', '_');
  if (name.starts_with('_')) {
    name.erase(0, 1);
  }
  if (name.empty() || name == "." || name == "..") {
    return "unnamed";
  }
  constexpr size_t kLongest = 80;
  if (name.size() > kLongest) {
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (unsigned char c : name) {
      hash = (hash ^ c) * 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    name = name.substr(0, kLongest - 17) + "-" + hex;
  }
  return name;
}

enum class Kind { Text, SavedInstallation };

class Collector {
public:
  explicit Collector(const BundleInput &in) : in_(in), secrets_(KnownSecretForms(*in.cfg)) {}

  void HostFile(const std::string &path, Kind kind = Kind::Text, size_t limit = kLogFileLimit) {
    std::string content;
    std::string why;
    bool cut = false;
    switch (in_.files->ReadFile(path, limit, &content, &cut, &why)) {
    case HostFiles::Read::Missing:
      manifest_ += "absent  " + path + ": not on this host\n";
      return;
    case HostFiles::Read::Refused:
      manifest_ += "left out " + path + ": " + why + "\n";
      return;
    case HostFiles::Read::Failed:
      manifest_ += "failed  " + path + ": " + why + "\n";
      return;
    case HostFiles::Read::Ok:
      break;
    }
    std::string masked = kind == Kind::SavedInstallation ? MaskSavedInstallation(content, secrets_)
                                                         : MaskText(content, secrets_);
    Add(HostEntry(path), std::move(masked),
        "from " + path + (cut ? ", its last " + std::to_string(limit) + " bytes" : ""));
  }

  void Add(const std::string &name, std::string content, const std::string &note) {
    manifest_ += "file    " + name.substr(std::string(kBundleTop).size() + 1) +
                 (note.empty() ? "" : " (" + note + ")") + "\n";
    entries_.push_back(TarEntry{name, std::move(content), 0600, in_.now});
  }

  void Note(const std::string &line) { manifest_ += line + "\n"; }

  std::string Mask(const std::string &text) const { return MaskText(text, secrets_); }

  std::vector<TarEntry> Finish() {
    const auto &cfg = *in_.cfg;
    auto info = build::GetInfo();
    std::string head = "kiv-installer support bundle\n";
    head += "written: " + Iso8601(in_.now) + "\n";
    head += "installer: " + info.Version + " (" + info.GitCommit + ")\n";
    head += "installed: " + std::string(cfg.general.Installed ? "yes" : "no") +
            ", engine: " + (cfg.type.engine.empty() ? "none" : cfg.type.engine) + "\n";
    head += "every token, password and key in these files is masked as \"*****\"\n\n";
    entries_.insert(entries_.begin(), TarEntry{std::string(kBundleTop) + "/MANIFEST.txt",
                                               Mask(head + manifest_), 0600, in_.now});
    return std::move(entries_);
  }

private:
  const BundleInput &in_;
  std::vector<std::string> secrets_;
  std::vector<TarEntry> entries_;
  std::string manifest_;
};

void CollectEngine(const BundleInput &in, Collector &c) {
  const std::string top = std::string(kBundleTop) + "/engine/";
  if (in.engine == nullptr) {
    c.Note("absent  engine: " + in.noEngineWhy);
    return;
  }
  std::string why;
  auto info = in.engine->EngineInfo(engine::Context::WithTimeout(std::chrono::seconds(20)), &why);
  if (!info) {
    // Without an answer the container states and logs cannot be read either; asking would
    // only flag this run as failed.
    c.Note("failed  engine info, container states and logs: " + c.Mask(why));
    return;
  }
  c.Add(top + "info.json", c.Mask(*info), "the engine's info page");
  engine::StationReport report =
      in.engine->DescribeStation(engine::Context::WithTimeout(std::chrono::seconds(30)));
  if (!report.ok) {
    c.Note("failed  container states: see the detailed log");
    return;
  }
  c.Add(top + "containers.json", in.statusDocument(report), "the status command's report");
  for (const auto &container : report.containers) {
    std::string logWhy;
    auto tail = in.engine->ContainerLogTail(engine::Context::WithTimeout(std::chrono::seconds(20)),
                                            container.name, kLogTailLines, &logWhy);
    if (!tail) {
      c.Note("failed  log of " + container.name + ": " + c.Mask(logWhy));
      continue;
    }
    c.Add(top + "logs/" + FileNameOf(container.name) + ".log", c.Mask(*tail),
          "last " + std::to_string(kLogTailLines) + " lines of " + container.name);
  }
}

} // namespace

std::unique_ptr<HostFiles> MakeRealHostFiles(uid_t applicationUser) {
  return std::make_unique<Host>(applicationUser);
}

std::vector<TarEntry> CollectBundle(const BundleInput &in) {
  const auto &cfg = *in.cfg;
  const auto &app = cfg.application;
  Collector c(in);

  c.HostFile(config::InstallationFile(cfg, app.configFileName), Kind::SavedInstallation);
  for (const std::string &rel :
       {app.agentsFileName, std::string(config::kLastRunFileName), app.composeFileName,
        app.envFileName, host::JoinPath(app.browsersPath, app.browsersFileName),
        host::JoinPath(cfg.identity.path, cfg.identity.cert),
        host::JoinPath(cfg.identity.path, cfg.identity.ca),
        host::JoinPath(cfg.identity.path, cfg.identity.location)}) {
    c.HostFile(config::InstallationFile(cfg, rel));
  }
  for (const std::string &path :
       {std::string(engine::kDaemonJsonPath), std::string(engine::kDockerProxyDropInPath),
        std::string(engine::kContainersConfPath),
        host::JoinPath(engine::EngineHost().systemdUnitDirectory, engine::kSystemdServiceName),
        host::JoinPath(syslog::SyslogPaths().rsyslogDirectory, syslog::kRsyslogFileName),
        host::JoinPath(syslog::SyslogPaths().logrotateDirectory, syslog::kLogrotateFileName),
        host::JoinPath(syslog::SyslogPaths().logrotateDirectory,
                       syslog::kInstallerLogrotateFileName)}) {
    c.HostFile(path);
  }

  c.HostFile(log::kSharedLogFile);
  // The per-run logs carry the date in their names, so the newest sort last.
  auto runs = in.files->List(log::kRunLogDirectory, log::kRunLogPrefix);
  size_t first = runs.size() > kRunLogCount ? runs.size() - kRunLogCount : 0;
  for (size_t i = first; i < runs.size(); ++i) {
    c.HostFile(host::JoinPath(log::kRunLogDirectory, runs[i]));
  }

  CollectEngine(in, c);

  c.Note("left out " +
         config::InstallationFile(cfg, host::JoinPath(cfg.identity.path, cfg.identity.key)) +
         ": the identity key");
  c.Note("left out " + app.publicNginxPath + ": the public front's TLS key");
  return c.Finish();
}

} // namespace kiv::bundle
