/*
 * Gathers logs, station files and engine state into one compressed archive. runSupportBundle picks
 * the engine backend and the host file access from the loaded configuration; runSupportBundleWith
 * then collects the entries, packs them as tar, compresses them and writes the file. A missing
 * engine does not end the run: a null backend is passed on together with the reason.
 */
#include "cmd/support_bundle.h"

#include <unistd.h>

#include <memory>

#include "app/bundle/tar_gz.h"
#include "app/config/config.h"
#include "app/engine/engine.h"
#include "app/host/paths.h"
#include "app/log/logger.h"
#include "cmd/flows.h"
#include "cmd/root.h"
#include "cmd/status.h"

namespace kiv::cmd {

namespace {

std::string Absolute(const std::string &file) {
  if (file.starts_with('/')) {
    return file;
  }
  char cwd[4096];
  // Without a working directory the name stays relative, which still serves for writing the file.
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return file;
  }
  return host::JoinPath(cwd, file);
}

} // namespace

std::string DefaultBundleName(std::time_t now) {
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  // A four-digit year gives 34 characters, such as kiv-support-20261218-010203.tar.gz, well within
  // the buffer.
  std::strftime(buf, sizeof buf, "kiv-support-%Y%m%d-%H%M%S.tar.gz", &tm);
  return buf;
}

void runSupportBundleWith(const config::Configuration &cfg, bundle::HostFiles &files,
                          engine::EngineInterface *engine, const std::string &noEngineWhy,
                          const std::string &file, std::time_t now) {
  auto &logger = log::Get();
  std::string path = Absolute(file.empty() ? DefaultBundleName(now) : file);
  logger.UiStarting("collecting logs, station files and engine state");
  bundle::BundleInput in;
  // The input borrows the configuration, the files and the engine by pointer, so they must live
  // until CollectBundle returns.
  in.cfg = &cfg;
  in.files = &files;
  in.engine = engine;
  in.noEngineWhy = noEngineWhy;
  in.statusDocument = [&cfg](const engine::StationReport &report) {
    // Called without an expected count or a last run, so both take the defaults of StatusJson.
    return StatusJson(cfg, report);
  };
  in.now = static_cast<int64_t>(now);
  auto entries = bundle::CollectBundle(in);
  logger.UiFinishedSuccess();

  std::string why;
  auto tar = bundle::TarArchive(entries, &why);
  // Each step runs only if the one before it gave a result, so the reason reported below comes
  // from the step that failed.
  auto gz = tar ? bundle::Gzip(*tar, &why) : std::nullopt;
  if (!gz || !files.WriteBundle(path, *gz, &why)) {
    logger.Error("cannot write the support bundle %s: %s", path, why);
    return;
  }
  logger.UiSuccess("support bundle written to %s", path);
}

void runSupportBundle(const std::string &file) {
  config::Configuration *cfg = config::Get();
  if (cfg == nullptr) {
    return;
  }
  engine::EngineInterface *backend = nullptr;
  std::string noEngineWhy = "no engine configured";
  // The engine is looked up only when one is configured; otherwise the first reason stands and the
  // backend stays null.
  if (!cfg->type.engine.empty()) {
    engine::Engine *facade = engine::Get();
    backend = facade == nullptr ? nullptr : facade->Backend();
    noEngineWhy = "the " + cfg->type.engine + " engine cannot be reached (see the detailed log)";
  }
  auto files = bundle::MakeRealHostFiles(static_cast<uid_t>(cfg->application.userId));
  runSupportBundleWith(*cfg, *files, backend, noEngineWhy, file, std::time(nullptr));
}

void AddSupportBundleCommand(CommandTree &tree) {
  auto flow = tree.GetFlows().supportBundle;
  // The option below writes into this string at parse time, after this function has returned. The
  // callback shares ownership, which keeps the string alive until then.
  auto file = std::make_shared<std::string>();
  CLI::App *cmd = tree.AddCommand(
      "support-bundle", "write a support bundle of logs, station files and engine state",
      "Write a tar.gz file with the detailed logs, the saved installation, the station's files, "
      "the engine's configuration and info, the containers' states and the last lines of their "
      "logs, every credential masked; FILE defaults to kiv-support-DATE-TIME.tar.gz in the "
      "current directory",
      [flow, file](std::ostream &) {
        // An empty flow would throw when called, so it is skipped.
        if (flow) {
          flow(*file);
        }
      });
  cmd->add_option("FILE", *file, "where to write the bundle");
}

} // namespace kiv::cmd
