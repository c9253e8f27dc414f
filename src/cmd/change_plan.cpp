/*
 * Works out what a run would change on the host and turns the result into text or JSON, writing
 * nothing to the host itself. Each Compare function that returns an optional yields one change, or
 * nothing when the host already matches, and CompareRenderedFiles appends one change per differing
 * file to the caller's plan. File texts are masked before they are diffed and stored, while the
 * comparison itself uses the real bytes. PlanJson masks each field once more before encoding it;
 * PrintPlan applies no mask, so a plan's fields must already be fit to show.
 */
#include "cmd/change_plan.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/config/installation_paths.h"
#include "app/config/secrets.h"
#include "app/host/file_io.h"
#include "app/host/paths.h"
#include "app/log/logger.h"
#include "app/text/json.h"
#include "app/text/redact.h"
#include "app/text/text_diff.h"
#include "cmd/status.h"

namespace kiv::cmd {

namespace {

// Leaves before and after unset, which PlanJson takes to mean that there are no texts to show.
PlannedChange FileChange(const std::string &action, const std::string &path) {
  PlannedChange change;
  change.kind = "file";
  change.action = action;
  change.subject = path;
  return change;
}

// Expects both texts already masked, and the action and subject already set, since the diff and
// the detail are made from them.
void SetTexts(PlannedChange &change, std::string before, std::string after) {
  change.diff = text::UnifiedDiff(before, after, change.subject);
  if (change.diff.empty() && change.action == "change") {
    // The file differs all the same: in a secret, which the masking hides on both sides. (A
    // file made empty has no diff either, and no secret.)
    change.detail = "only a secret differs";
  }
  // Moved only now, because the diff above still reads both strings.
  change.before = std::move(before);
  change.after = std::move(after);
}

} // namespace

// Equality is judged on the unmasked bytes, so a file in which only a password differs still
// counts as a change. The mask must hold a function: it is called unchecked here, and an empty
// std::function throws.
std::optional<PlannedChange> CompareFile(const std::string &hostPath, const std::string &wanted,
                                         const TextMasker &mask) {
  std::string present;
  std::string reason;
  // Asked before reading, so that a failed read below means a file that is there but cannot be
  // read, not one to create.
  if (host::PathMissing(hostPath)) {
    PlannedChange change = FileChange("create", hostPath);
    SetTexts(change, "", mask(wanted));
    return change;
  }
  // Reported as a change because equality cannot be shown; without a text there is no diff, before
  // or after.
  if (!host::ReadFileText(hostPath, &present, &reason)) {
    PlannedChange change = FileChange("change", hostPath);
    change.detail = "cannot read it: " + reason;
    return change;
  }
  if (present == wanted) {
    return std::nullopt;
  }
  PlannedChange change = FileChange("change", hostPath);
  SetTexts(change, mask(present), mask(wanted));
  return change;
}

// Turns a path below the render directory back into the path on the host. If the front's directory
// /srv/front is rendered at /r/front, then /r/front/a.conf keeps its tail "/a.conf" and becomes
// /srv/front/a.conf.
std::string HostPathOf(const config::Configuration &cfg, const std::string &renderDir,
                       const std::string &relative) {
  const std::string rendered = host::JoinPath(renderDir, relative);
  const std::string &nginx = cfg.application.publicNginxPath;
  if (!nginx.empty()) {
    // The front's files go to its directory as configured, not below the installation.
    const std::string nginxHost = host::CleanPath(nginx);
    const std::string nginxRendered = config::RenderedPath(cfg, renderDir, nginxHost);
    // The added "/" keeps a sibling such as /r/front-old from passing for something below
    // /r/front.
    if (rendered == nginxRendered || rendered.starts_with(nginxRendered + "/")) {
      return nginxHost + rendered.substr(nginxRendered.size());
    }
  }
  return config::InstallationFile(cfg, relative);
}

// When a rendered file cannot be read, the changes found for the files before it are already in
// the plan, so the plan is complete only on true.
bool CompareRenderedFiles(const config::Configuration &cfg, const std::string &renderDir,
                          const TextMasker &mask, ChangePlan &plan) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> relatives;
  // These overloads report through ec instead of throwing. A failure to open or advance ends the
  // loop, and the check after it tells that from a normal end.
  for (fs::recursive_directory_iterator it(renderDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec)) {
      relatives.push_back(it->path().lexically_relative(renderDir).string());
    }
  }
  if (ec) {
    log::Get().Error("cannot read the rendered station files in %s: %s", renderDir, ec.message());
    return false;
  }
  // Directory iteration has no specified order; sorting makes the same tree give the same plan
  // each time.
  std::sort(relatives.begin(), relatives.end());
  for (const auto &relative : relatives) {
    std::string wanted;
    std::string reason;
    const std::string rendered = host::JoinPath(renderDir, relative);
    if (!host::ReadFileText(rendered, &wanted, &reason)) {
      log::Get().Error("cannot read the rendered file %s: %s", rendered, reason);
      return false;
    }
    // A host file that cannot be read becomes a change in the plan, whereas an unreadable rendered
    // file fails the whole comparison.
    if (auto change = CompareFile(HostPathOf(cfg, renderDir, relative), wanted, mask)) {
      plan.push_back(*change);
    }
  }
  return true;
}

// The total in the detail is the larger of the expected and the listed count: with 3 expected and
// 5 listed, it reads "of 5".
std::optional<PlannedChange> CompareStation(const engine::StationReport &report, int64_t expected) {
  PlannedChange change;
  change.kind = "station";
  change.action = "restart";
  change.subject = "containers";
  const auto listed = static_cast<int64_t>(report.containers.size());
  const int64_t asked = std::max(expected, listed);
  // With no container at all the answer is "start", whatever number is expected, even zero.
  if (report.containers.empty()) {
    change.action = "start";
    change.detail = "no station container exists";
    return change;
  }
  const int64_t bad = ContainersNotAsAsked(report, expected);
  if (bad == 0) {
    return std::nullopt;
  }
  change.detail = std::to_string(bad) + " of " + std::to_string(asked) +
                  " containers not running as the compose file asks";
  return change;
}

// The installed mark is looked at first, so the saved version counts only for a finished
// installation. Versions are compared as plain strings, so an older and a newer one both lead to a
// save.
std::optional<PlannedChange> CompareInstallation(const config::Configuration &cfg,
                                                 const std::string &version) {
  PlannedChange change;
  change.kind = "installation";
  change.action = "save";
  change.subject = config::InstallationFile(cfg, cfg.application.configFileName);
  if (!cfg.general.Installed) {
    change.detail = "not installed";
  } else if (cfg.savedVersion != version) {
    change.detail = "saved by installer version " + cfg.savedVersion + ", this is " + version;
  } else {
    return std::nullopt;
  }
  return change;
}

// Each setting ends in "; " so that the closing words can follow directly: a setting x going from
// unset to a value shown as v reads "x: (none) -> v; the engine restarts". The restart is named
// even for an empty list.
std::string EngineChangeDetail(const std::vector<engine::SettingChange> &changes) {
  // A proxy's password may be an old one that no masking knows of.
  auto shown = [](const std::string &value) {
    return value.empty() ? std::string("(none)") : text::RedactUrl(value);
  };
  std::string detail;
  for (const auto &change : changes) {
    detail += change.name + ": " + shown(change.before) + " -> " + shown(change.after) + "; ";
  }
  // Nothing named: only how a value is written changes (a proxy systemd would expand).
  return (detail.empty() ? "written anew; " : detail) + "the engine restarts";
}

// A station without containers, for example, gives "start station containers: no station container
// exists".
std::string PlanLine(const PlannedChange &change) {
  std::string line = change.action + " " + change.kind + " " + change.subject;
  if (!change.detail.empty()) {
    line += ": " + change.detail;
  }
  return line;
}

namespace {

// An empty masker means no masking; the default argument of PlanJson and FailedCheckJson relies on
// this, as calling an empty std::function would throw.
std::string Masked(const TextMasker &mask, std::string_view text) {
  return mask ? mask(text) : std::string(text);
}

} // namespace

// Holds a reference, so the configuration must outlive the masker. Each call passes the
// configuration as it is then, including secrets set after the masker was made.
TextMasker KnownSecretsMasker(const config::Configuration &cfg) {
  return
      [&cfg](std::string_view text) { return config::RedactKnownSecrets(cfg, std::string(text)); };
}

// The ordered JSON type keeps the keys in the order they are added here; the plain one would sort
// them.
std::string PlanJson(const ChangePlan &plan, const TextMasker &mask) {
  nlohmann::ordered_json doc;
  doc["changed"] = !plan.empty();
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (const auto &change : plan) {
    nlohmann::ordered_json entry;
    entry["kind"] = Masked(mask, change.kind);
    entry["action"] = Masked(mask, change.action);
    entry["subject"] = Masked(mask, change.subject);
    entry["detail"] = Masked(mask, change.detail);
    entry["line"] = Masked(mask, PlanLine(change));
    entry["diff"] = Masked(mask, change.diff);
    // The limit is measured on the stored texts, before this masking. A change without texts, such
    // as a station's, gets no "before" or "after" key at all rather than null.
    if (change.before && change.after && change.before->size() <= kPlanTextLimit &&
        change.after->size() <= kPlanTextLimit) {
      entry["before"] = Masked(mask, *change.before);
      entry["after"] = Masked(mask, *change.after);
    }
    changes.push_back(entry);
  }
  doc["changes"] = changes;
  return text::DumpJson(doc, true) + "\n";
}

// Carries no "changed" key, so a reader can tell a failed check from a plan that found nothing.
std::string FailedCheckJson(const std::string &error, const TextMasker &mask) {
  nlohmann::ordered_json doc;
  doc["failed"] = true;
  doc["error"] = Masked(mask, error);
  return text::DumpJson(doc, true) + "\n";
}

void PrintPlan(std::ostream &out, const ChangePlan &plan) {
  for (const auto &change : plan) {
    out << PlanLine(change) << "\n";
    size_t start = 0;
    while (start < change.diff.size()) {
      size_t end = change.diff.find('\n', start);
      // A last line without a newline runs to the end of the diff. For "a\nb" the second line ends
      // at 3 and start becomes 4, past the size, which ends the loop; a final newline adds no
      // blank line.
      end = end == std::string::npos ? change.diff.size() : end;
      out << "    " << std::string_view(change.diff).substr(start, end - start) << "\n";
      start = end + 1;
    }
  }
  out.flush();
}

} // namespace kiv::cmd
