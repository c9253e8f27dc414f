/*
 * Keeps a small JSON record of how a run ended in the installation directory. Writing turns the
 * struct into text and replaces the file atomically, so a reader meets either the old record or
 * the new one. Reading checks the file, then the document, then each field; failing either of the
 * first two checks counts as having no record.
 */
#include "cmd/last_run.h"

#include <nlohmann/json.hpp>

#include "app/config/persistence.h"
#include "app/host/atomic_file.h"
#include "app/host/file_io.h"
#include "app/host/paths.h"
#include "app/log/logger.h"

namespace kiv::cmd {

using nlohmann::json;

namespace {

// The record is small; anything larger was not written by us.
constexpr size_t kMaxSize = 64 * 1024;

} // namespace

std::string LastRunPath(const config::Configuration &cfg) {
  return host::JoinPath(cfg.application.installationPath, config::kLastRunFileName);
}

std::string LastRunJson(const LastRun &run) {
  // The ordered variant keeps the keys as inserted; plain json would sort them by name.
  nlohmann::ordered_json doc;
  doc["time"] = run.time;
  doc["command"] = run.command;
  doc["success"] = run.success;
  doc["rolledBack"] = run.rolledBack;
  doc["conclusion"] = run.conclusion;
  return doc.dump(2) + "\n";
}

std::optional<LastRun> ReadLastRun(const config::Configuration &cfg) {
  host::OwnedRead read = host::ReadOwnedFile(LastRunPath(cfg), {0}, kMaxSize);
  if (read.status != host::OwnedRead::Status::Ok || read.cut) {
    return std::nullopt;
  }
  // With exceptions off, malformed text gives a discarded value, which is no object, so the next
  // test catches it too.
  json doc = json::parse(read.content, nullptr, false);
  if (!doc.is_object()) {
    return std::nullopt;
  }
  LastRun run;
  // A missing or mistyped key gives an empty string instead of the exception get would throw.
  auto text = [&doc](const char *name) {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&doc](const char *name) {
    auto it = doc.find(name);
    return it != doc.end() && it->is_boolean() && it->get<bool>();
  };
  run.time = text("time");
  run.command = text("command");
  run.conclusion = text("conclusion");
  run.success = flag("success");
  run.rolledBack = flag("rolledBack");
  return run;
}

bool WriteLastRun(const config::Configuration &cfg, const LastRun &run) {
  std::string why;
  if (!host::WriteFileAtomic(LastRunPath(cfg), LastRunJson(run), 0644, host::ModePolicy::Exact,
                             &why)) {
    log::Get().Warn("cannot record the run's outcome: %s", why);
    return false;
  }
  return true;
}

} // namespace kiv::cmd
