#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/bundle/tar_gz.h"
#include "app/config/configuration.h"
#include "app/engine/engine_interface.h"

namespace kiv::bundle {

/// The host's files as the bundle reads and writes them; tests replace them.
class HostFiles {
public:
  enum class Read { Ok, Missing, Refused, Failed };

  virtual ~HostFiles() = default;
  /// Reads a file, only its last `limit` bytes when it is longer (`cut` then true). `Missing`
  /// when it does not exist, `Refused` with the reason when it is not a file the bundle may
  /// carry (a link, a FIFO, a hard link, another user's file), `Failed` with the reason when it
  /// cannot be read.
  virtual Read ReadFile(const std::string &path, size_t limit, std::string *content, bool *cut,
                        std::string *why) = 0;
  /// Returns the names of a directory's regular files that begin with `prefix`, sorted; only the
  /// files of this process's own user, so another user's files cannot crowd them out.
  virtual std::vector<std::string> List(const std::string &dir, const std::string &prefix) = 0;
  /// Writes the bundle readable by its owner alone; false with the reason on failure.
  virtual bool WriteBundle(const std::string &path, const std::string &bytes, std::string *why) = 0;
};

/// Returns the real host's files. Outside the run logs' directory a file is carried when root or
/// `applicationUser` owns it; there, only when this process's own user does.
std::unique_ptr<HostFiles> MakeRealHostFiles(uid_t applicationUser);

/// Top directory of every entry of a bundle.
inline constexpr const char *kBundleTop = "kiv-support";
/// Lines of each station container's output that a bundle keeps.
inline constexpr int kLogTailLines = 200;
/// Most bytes a bundle keeps of one log file (its end).
inline constexpr size_t kLogFileLimit = 8u << 20;
/// Per-run detailed logs a bundle keeps, the newest.
inline constexpr size_t kRunLogCount = 5;

/// What the bundle is made of: where each host file is read, and where the engine is.
struct BundleInput {
  const config::Configuration *cfg = nullptr;
  HostFiles *files = nullptr;
  engine::EngineInterface *engine = nullptr; // nullptr: none configured or not loadable
  std::string noEngineWhy;                   // why `engine` is nullptr
  /// Writes the station report as the status command's JSON document, masked.
  std::function<std::string(const engine::StationReport &)> statusDocument;
  int64_t now = 0; // seconds since the epoch: the entries' time
};

/// Collects the bundle's entries, every one masked, with a manifest of what is in it, what the
/// host does not have, what could not be read and what is left out on purpose. Never reads the
/// identity key or the public front's TLS files.
std::vector<TarEntry> CollectBundle(const BundleInput &in);

} // namespace kiv::bundle
