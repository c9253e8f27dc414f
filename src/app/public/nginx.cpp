/*
 * Puts the nginx site and certificate files built into the program onto a public station, either
 * under the configured path or under a directory the caller holds open. Both routes ask
 * NginxWanted first, then make the target directories, then let a Copier list the carried files
 * and write those that are missing. The first failure ends the run and leaves earlier files in
 * place, so a repeated run skips them and carries on with the rest. A station that should not get
 * the files yields false, just as a failure does.
 */
#include "app/public/nginx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "app/build/embedded_files.h"
#include "app/build/version.h"
#include "app/config/config.h"
#include "app/host/atomic_file.h"
#include "app/host/directories.h"
#include "app/host/file_io.h"
#include "app/host/paths.h"
#include "app/log/logger.h"

namespace kiv::publicweb {
namespace {

constexpr const char *kStaging = "_staging";
constexpr const char *kCarriedRoot = "nginx/";
constexpr mode_t kPublicFileMode = 0644;
constexpr mode_t kKeyFileMode = 0640;

// Makes the flat list of embedded names look like directories by cutting it at the slashes.
class Embedded : public NginxFiles {
public:
  std::optional<std::vector<std::string>> List(const std::string &directory) const override {
    // The closing slash keeps a sibling such as "certs-old" out of "certs". For "certs" the prefix
    // is "nginx/certs/", and "nginx/certs/wildcard_staging.crt" is returned as
    // "wildcard_staging.crt".
    std::string prefix = kCarriedRoot + directory + "/";
    std::vector<std::string> names;
    for (const std::string &name : build::ListEmbedded(prefix)) {
      std::string entry = name.substr(prefix.size());
      // A slash left in the rest means the file lies in a deeper directory, so it is not listed
      // here.
      if (entry.find('/') == std::string::npos) {
        names.push_back(entry);
      }
    }
    // A directory holding nothing but deeper directories ends up here too and counts as not
    // carried.
    if (names.empty()) {
      return std::nullopt;
    }
    return names;
  }
  std::optional<std::string> Read(const std::string &path) const override {
    auto content = build::FindEmbedded(kCarriedRoot + path);
    if (!content) {
      return std::nullopt;
    }
    return std::string(*content);
  }
};

std::string RemoveFirst(std::string text, const std::string &part) {
  if (auto at = text.find(part); at != std::string::npos) {
    text.erase(at, part.size());
  }
  return text;
}

std::string RemoveAll(std::string text, const std::string &part) {
  // The search goes on from the cut itself, so a second occurrence directly behind the first is
  // found as well. The part must not be empty, or the loop would not end.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
  return text;
}

bool IsPrivateKey(const std::string &path) {
  return path.ends_with(".key");
}

// Copies into `root` by path, or, given an open directory, into `root` relative to it.
class Copier {
public:
  // The configuration, the files and the open directory are only referred to, so they must outlive
  // the copier; the root is its own copy.
  Copier(const config::Configuration &cfg, const NginxFiles &files, std::string root,
         const host::OpenDirectory *into = nullptr)
      : cfg_(cfg), files_(files), root_(std::move(root)), into_(into) {}

  bool copyDirectory(const std::string &directory) {
    auto entries = files_.List(directory);
    if (!entries) {
      log::Get().Error("cannot read the embedded nginx directory: %s",
                       "no carried directory " + std::string(kCarriedRoot) + directory);
      return false;
    }
    for (const std::string &entry : *entries) {
      // Only the file's own name loses "_staging": the operator's directory keeps its name.
      std::string name = cfg_.type.staging ? entry : RemoveFirst(entry, kStaging);
      // The source keeps its carried name while the target may lose the mark: on a production
      // station "certs/wildcard_staging.key" is read and "certs/wildcard.key" is written.
      if (!copyFileIfMissing(directory + "/" + entry, host::JoinPath(root_, directory, name))) {
        return false;
      }
    }
    return true;
  }

private:
  bool copyFileIfMissing(const std::string &source, const std::string &destination) {
    auto &log = log::Get();
    // With an open directory the destination is relative to it, so log lines take the path from
    // PathOf instead.
    const std::string shown = into_ != nullptr ? into_->PathOf(destination) : destination;
    // Whatever is there, even something that cannot be looked at, is the operator's.
    if (!(into_ != nullptr ? into_->Missing(destination) : host::PathMissing(destination))) {
      // A skipped file counts as success; otherwise a second run would stop at the first file it
      // had written before.
      log.Debug("file %s already exists, skipping", shown);
      return true;
    }
    auto content = files_.Read(source);
    if (!content) {
      log.Error("cannot read embeded file %s: %s", source, "no such carried file");
      return false;
    }
    // This has to go along with the renaming in copyDirectory: a site file that refers to
    // "wildcard_staging.crt" must then say "wildcard.crt", the name the file was given.
    if (!cfg_.type.staging) {
      *content = RemoveAll(std::move(*content), kStaging);
    }
    bool key = IsPrivateKey(destination);
    // The nginx container runs as the station's user and group: the group may read the key,
    // nobody else. The group goes on the open file before it takes the name, so a key is never
    // seen with the wrong group and nothing is changed by a name that may point elsewhere.
    std::optional<host::FileOwner> owner;
    if (key) {
      // A user id of -1 is the chown convention for leaving the user as it is, so only the group
      // is set.
      owner = host::FileOwner{static_cast<uid_t>(-1), static_cast<gid_t>(cfg_.application.groupId)};
    }
    const mode_t mode = key ? kKeyFileMode : kPublicFileMode;
    std::string reason;
    if (!(into_ != nullptr ? into_->Write(destination, *content, mode, &reason, owner)
                           : host::WriteFileAtomic(destination, *content, mode,
                                                   host::ModePolicy::Exact, &reason, owner))) {
      log.Error("cannot write file %s: %s", shown, reason);
      return false;
    }
    return true;
  }

  const config::Configuration &cfg_;
  const NginxFiles &files_;
  const std::string root_;
  const host::OpenDirectory *into_;
};

// Whether the carried files are written at all, with the cause logged when not.
bool NginxWanted(const config::Configuration &cfg, bool publicBuild) {
  auto &log = log::Get();
  if (!cfg.type.isPublic) {
    log.Debug("not dumping public nginx configuration - TOVO installation");
    return false;
  }
  // Tested after the station type, so this warning appears just for a public station with the
  // wrong build; a TOVO station gets a mere debug line.
  if (!publicBuild) {
    log.Warn("not dumping public nginx configuration - not a public installer");
    return false;
  }
  return true;
}

} // namespace

const NginxFiles &EmbeddedNginxFiles() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const Embedded files;
  return files;
}

bool DumpNginxConfig(const config::Configuration &cfg, bool publicBuild, const NginxFiles &files) {
  if (!NginxWanted(cfg, publicBuild)) {
    return false;
  }
  const std::string &root = cfg.application.publicNginxPath;
  // The root is listed first so that it exists before its two subdirectories are prepared.
  for (const std::string &dir :
       {root, host::JoinPath(root, "certs"), host::JoinPath(root, "sites-available")}) {
    if (!host::PrepareAbsDirectory(dir, 0755)) {
      return false;
    }
  }
  Copier copier(cfg, files, root);
  // Certificates go first: if one cannot be written, the site files are not copied, so no new site
  // file appears without them.
  return copier.copyDirectory("certs") && copier.copyDirectory("sites-available");
}

bool DumpNginxConfigInto(const config::Configuration &cfg, bool publicBuild,
                         const NginxFiles &files, const host::OpenDirectory &into,
                         const std::string &rel) {
  if (!NginxWanted(cfg, publicBuild)) {
    return false;
  }
  for (const char *sub : {"certs", "sites-available"}) {
    if (!into.MakeDirectories(host::JoinPath(rel, sub), 0755)) {
      return false;
    }
  }
  // Passing the open directory makes the copier test and write each file through it, with rel as
  // the start of every destination.
  Copier copier(cfg, files, rel, &into);
  return copier.copyDirectory("certs") && copier.copyDirectory("sites-available");
}

bool DumpNginxConfig() {
  config::Configuration *cfg = config::Get();
  // Without a configuration neither the station type nor the target path is known, so nothing is
  // touched.
  if (cfg == nullptr) {
    log::Get().Error("cannot load configuration");
    return false;
  }
  return DumpNginxConfig(*cfg, build::GetInfo().PublicBuild, EmbeddedNginxFiles());
}

bool DumpNginxConfigInto(const host::OpenDirectory &into, const std::string &rel) {
  config::Configuration *cfg = config::Get();
  if (cfg == nullptr) {
    log::Get().Error("cannot load configuration");
    return false;
  }
  // What is written depends on the station, never on the destination.
  return DumpNginxConfigInto(*cfg, build::GetInfo().PublicBuild, EmbeddedNginxFiles(), into, rel);
}

} // namespace kiv::publicweb
