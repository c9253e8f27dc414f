#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/configuration.h"
#include "app/engine/engine.h"
#include "app/engine/engine_interface.h"

namespace kiv::cmd {

/// One thing an install or update would change on the host.
struct PlannedChange {
  std::string kind;    // "file", "image", "engine", "boot unit", "station", "installation"
  std::string action;  // "create", "change", "pull", "rewrite", "restart", "save"
  std::string subject; // the path, image or engine concerned
  std::string detail;  // why, when the action alone does not tell
  // A file's text as it is and as it would be, secrets masked, for a diff.
  std::optional<std::string> before;
  std::optional<std::string> after;
  // The lines that change, as a unified diff of the masked texts; empty when there is none.
  std::string diff;
};

/// Above this size (of either text) a change's JSON carries only its diff, not the whole texts
/// before and after: a plan of big files stays a document tools can read at once.
inline constexpr size_t kPlanTextLimit = 64 * 1024;

using ChangePlan = std::vector<PlannedChange>;

/// Masks the secrets of a file's text before it is shown.
using TextMasker = std::function<std::string(std::string_view)>;

/// Masks the record's tokens and passwords.
TextMasker KnownSecretsMasker(const config::Configuration &cfg);

/// Compares what an install would write at `hostPath` with the file there, byte for byte:
/// nothing when they are equal, else "create" for a missing file and "change" otherwise (also
/// for a file that cannot be read).
std::optional<PlannedChange> CompareFile(const std::string &hostPath, const std::string &wanted,
                                         const TextMasker &mask);

/// Where on the host a file rendered at `relative` below the render directory goes: below the
/// public front's directory when it was rendered where that directory lands, else below the
/// installation directory.
std::string HostPathOf(const config::Configuration &cfg, const std::string &renderDir,
                       const std::string &relative);

/// Compares every regular file rendered below `renderDir` with the host's file; false when the
/// rendered tree cannot be read (logged).
bool CompareRenderedFiles(const config::Configuration &cfg, const std::string &renderDir,
                          const TextMasker &mask, ChangePlan &plan);

/// A change when the station's containers do not all run as the compose file asks (`expected`
/// of them); nothing when they do.
std::optional<PlannedChange> CompareStation(const engine::StationReport &report, int64_t expected);

/// A change when the saved installation is missing, failed, or was written by another
/// installer version than `version`.
std::optional<PlannedChange> CompareInstallation(const config::Configuration &cfg,
                                                 const std::string &version);

/// What the engine row of a plan says: each setting that changes, "(none)" for one not set and
/// a proxy's password masked, then that the engine restarts.
std::string EngineChangeDetail(const std::vector<engine::SettingChange> &changes);

/// One line for the operator, e.g. "change file /opt/kiv/.env".
std::string PlanLine(const PlannedChange &change);

/// The plan as one JSON document: {"changed": ..., "changes": [...]}, each change with its line.
/// `mask` is applied to each text field before it is encoded, never to the encoded document, so
/// that a secret such as `"` or `false` cannot break the document. Every change has a "diff";
/// "before" and "after" only when both are at most kPlanTextLimit bytes.
std::string PlanJson(const ChangePlan &plan, const TextMasker &mask = {});

/// The document of a check that failed: {"failed": true, "error": ...}, the error masked as a
/// field.
std::string FailedCheckJson(const std::string &error, const TextMasker &mask = {});

/// Writes one line per change, a file's diff indented below its line.
void PrintPlan(std::ostream &out, const ChangePlan &plan);

} // namespace kiv::cmd
