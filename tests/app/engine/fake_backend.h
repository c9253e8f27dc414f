/*
 * Stands in for a container engine in tests: public fields hold the answers, and the operations,
 * apart from the RecreatesOnlyChangedServices query, write themselves into one call log. A test
 * fills the fields, runs the code under test and then asks Called or Count what happened. Answers
 * are fixed values, lookups by name, or queues taken front to back. Stopping, removing or tagging
 * something does not change what later listings report; only LoadImages feeds a later answer, that
 * of ImageId. The mutex covers just the log, so the answer fields are to be set before calls come
 * from several threads.
 */
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/engine/engine_interface.h"

namespace kiv::engine::testing {

/// A scripted backend that records every call as "Operation argument".
class FakeBackend : public EngineInterface {
public:
  // Answers of the listings, taken front to back; the last one repeats.
  std::deque<NameList> running{NameList{{}, true}};
  std::deque<NameList> all{NameList{{}, true}};
  NameList images{{}, true};
  NameList volumes{{}, true};
  std::optional<bool> ipv6Subnets = false;
  bool composeUp = true;
  bool composeDown = true;
  // The last entry stays here too: {false, true} makes the first Restart fail and the later ones
  // succeed. The queue must hold at least one entry, since Restart reads the front without a
  // check.
  std::deque<bool> restart{true};
  std::deque<bool> removeNetwork{true};
  std::set<std::string> failing;                 // names whose stop/kill/wait/delete fail
  std::map<std::string, std::string> pullErrors; // image -> failure text

  std::vector<std::string> calls;
  std::mutex mutex;

  // The whole entry must match, argument included: Called("StopContainer") does not find
  // "StopContainer api".
  bool Called(const std::string &call) {
    std::lock_guard lock(mutex);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  // Compares only the start of an entry: "StopContainer" counts the stops of all containers, and
  // "StopContainer api" also counts one of "api-2".
  int Count(const std::string &prefix) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto &c : calls) {
      n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
  }

  // Local digests by image (an image not listed is absent); the registry's digests by image (an
  // image not listed is not told); unreadable digests fail.
  std::map<std::string, std::vector<std::string>> localDigests;
  std::map<std::string, std::string> registryDigests;
  bool digestsReadable = true;
  std::optional<std::vector<std::string>>
  LocalImageDigests(const Context &, const std::string &image, std::string *why) override {
    Record("LocalImageDigests", image, digestsReadable);
    if (!digestsReadable) {
      *why = "engine not reached";
      return std::nullopt;
    }
    auto it = localDigests.find(image);
    // An absent image is a success with an empty list; nullopt is kept for digests that cannot be
    // read, so a caller can tell the two apart.
    return it == localDigests.end() ? std::vector<std::string>{} : it->second;
  }
  std::optional<std::string> RegistryDigest(const Context &, const std::string &image,
                                            std::string *why) override {
    // Failure is decided per image here, while digestsReadable fails the local lookup for all
    // images at once.
    auto it = registryDigests.find(image);
    Record("RegistryDigest", image, it != registryDigests.end());
    if (it == registryDigests.end()) {
      *why = "registry not reached";
      return std::nullopt;
    }
    return it->second;
  }

  StationReport station{{{"engine", "20.10.24"}}, {}, true};
  // Looks at the station taken front to back before `station` answers for good.
  std::deque<StationReport> stationLooks;
  StationReport DescribeStation(const Context &) override {
    // With two looks queued, the first two calls use them up and the third reaches `station`.
    // Unlike the other queues, this one may be empty.
    if (!stationLooks.empty()) {
      StationReport look = stationLooks.front();
      stationLooks.pop_front();
      Record("DescribeStation", "", look.ok);
      return look;
    }
    Record("DescribeStation", "", station.ok);
    return station;
  }
  // The info page, nothing when the engine does not answer; each container's log tail.
  std::optional<std::string> info = std::string("{\"ServerVersion\": \"20.10.24\"}\n");
  std::map<std::string, std::string> logTails;
  std::optional<std::string> EngineInfo(const Context &, std::string *why) override {
    Record("EngineInfo", "", info.has_value());
    if (!info) {
      *why = "engine not reached";
    }
    return info;
  }
  std::optional<std::string> ContainerLogTail(const Context &, const std::string &container,
                                              int lines, std::string *why) override {
    auto it = logTails.find(container);
    // The line count is only recorded, as in "ContainerLogTail api 50"; the scripted tail comes
    // back uncut.
    Record("ContainerLogTail", container + " " + std::to_string(lines), it != logTails.end());
    if (it == logTails.end()) {
      *why = "no such container";
      return std::nullopt;
    }
    return it->second;
  }
  bool Check() override { return Record("Check", "", true); }
  bool DeleteImage(const Context &, const std::string &image) override {
    return Record("DeleteImage", image, !failing.count(image));
  }
  bool DeleteVolume(const Context &, const std::string &volume) override {
    return Record("DeleteVolume", volume, !failing.count(volume));
  }
  NameList GetContainers(const Context &, const std::string &extraTag, bool wantAll) override {
    Record(wantAll ? "GetContainers all" : "GetContainers running", extraTag, true);
    return Next(wantAll ? all : running);
  }
  NameList GetImages(const Context &) override {
    Record("GetImages", "", true);
    return images;
  }
  NameList GetRunningContainers(const Context &ctx, const std::string &extraTag) override {
    // Takes its answer from `running` and is logged as "GetContainers running"; there is no entry
    // under its own name.
    return GetContainers(ctx, extraTag, false);
  }
  NameList GetVolumes(const Context &, const std::string &extraTag) override {
    Record("GetVolumes", extraTag, true);
    return volumes;
  }
  bool KillContainer(const Context &, const std::string &c) override {
    return Record("KillContainer", c, !failing.count(c));
  }
  std::optional<std::string> PullImage(const Context &, const std::string &image) override {
    Record("PullImage", image, true);
    auto it = pullErrors.find(image);
    if (it == pullErrors.end()) {
      // No value means the pull succeeded; a text is the reason it failed.
      return std::nullopt;
    }
    return it->second;
  }
  void RemoveContainer(const Context &, const std::string &c) override {
    Record("RemoveContainer", c, true);
  }
  bool RemoveNetwork(const Context &, const std::string &n) override {
    // Taken as in Next, keeping the last entry: {false, true} plays a network that can only be
    // removed at the second try.
    bool ok = removeNetwork.front();
    if (removeNetwork.size() > 1) {
      removeNetwork.pop_front();
    }
    return Record("RemoveNetwork", n, ok);
  }
  bool Restart(const Context &) override {
    bool ok = restart.front();
    if (restart.size() > 1) {
      restart.pop_front();
    }
    return Record("Restart", "", ok);
  }
  bool RunComposeDown(const Context &) override {
    return Record("RunComposeDown", "", composeDown);
  }
  bool RunComposeUp(const Context &) override { return Record("RunComposeUp", "", composeUp); }
  bool RunComposeApply(const Context &) override {
    // Shares its answer with RunComposeUp; only the log entry tells which of the two ran.
    return Record("RunComposeApply", "", composeUp);
  }
  bool appliesInPlace = true;
  bool RecreatesOnlyChangedServices() const override { return appliesInPlace; }
  bool TagImage(const Context &, const std::string &id, const std::string &image) override {
    // The failure is looked up under the new name, not under the ID, and imageIds stays as it was.
    return Record("TagImage", id + " " + image, !failing.count(image));
  }
  bool StopContainer(const Context &, const std::string &c) override {
    return Record("StopContainer", c, !failing.count(c));
  }
  bool WaitForContainerToFinish(const Context &, const std::string &c) override {
    return Record("WaitForContainerToFinish", c, !failing.count(c));
  }

  // Image archives: what a save hands out (in pieces of `savePiece` bytes) or its failure; the
  // IDs inspection reports; a load's failure.
  std::string saveArchive;
  // Must be above zero, or the loop in SaveImages would not advance.
  size_t savePiece = 1000;
  std::optional<std::string> saveError;
  /// Runs once the whole archive went to the sink (a signal arriving just after the transfer).
  std::function<void()> afterSave;
  std::map<std::string, std::string> imageIds;
  std::optional<std::string> loadError;
  /// The bytes the last load read, and the image IDs a load gives.
  std::string loaded;
  std::map<std::string, std::string> loadIds;
  std::optional<std::string>
  SaveImages(const Context &, const std::vector<std::string> &list,
             const std::function<bool(std::string_view)> &sink) override {
    std::string names;
    for (const auto &image : list) {
      names += (names.empty() ? "" : ",") + image;
    }
    Record("SaveImages", names, !saveError);
    if (saveError) {
      return saveError;
    }
    // An archive of 2500 bytes in pieces of 1000 reaches the sink as 1000, 1000 and 500, since
    // substr stops at the end. For an empty archive the sink is not called at all and the save
    // still succeeds.
    for (size_t at = 0; at < saveArchive.size(); at += savePiece) {
      if (!sink(std::string_view(saveArchive).substr(at, savePiece))) {
        return std::string("the archive could not be written");
      }
    }
    // Reached only when the sink took every piece; a refused piece or a saveError returns earlier.
    if (afterSave) {
      afterSave();
    }
    return std::nullopt;
  }
  std::optional<std::string> LoadImages(const Context &, const BodyReader &body,
                                        uint64_t size) override {
    loaded.clear();
    char buf[4096];
    // Zero or a negative count ends the reading. A read may fill only part of the buffer, so just
    // its n bytes are appended.
    for (long n; (n = body(buf, sizeof buf)) > 0;) {
      loaded.append(buf, static_cast<size_t>(n));
    }
    // Logs the size the caller declared; the bytes that really arrived are in `loaded`.
    Record("LoadImages", std::to_string(size), !loadError);
    for (const auto &[image, id] : loadIds) {
      imageIds[image] = id;
    }
    return loadError;
  }
  std::optional<std::string> ImageId(const Context &, const std::string &image,
                                     std::string *why) override {
    auto it = imageIds.find(image);
    Record("ImageId", image, it != imageIds.end());
    if (it == imageIds.end()) {
      *why = "No such image: " + image;
      return std::nullopt;
    }
    return it->second;
  }

  std::optional<bool> GivesIpv6Subnets(const Context &) override {
    Record("GivesIpv6Subnets", "", true);
    return ipv6Subnets;
  }

private:
  // Hands the result back so that a method can log and answer in one statement. The result itself
  // is not stored, so the log does not tell successes from failures. An empty argument adds no
  // trailing space: the entry is "Check", not "Check ".
  bool Record(const std::string &op, const std::string &arg, bool result) {
    std::lock_guard lock(mutex);
    calls.push_back(arg.empty() ? op : op + " " + arg);
    return result;
  }
  // The answers must not be empty. Keeping the last one lets code that polls a listing ask as
  // often as it likes.
  static NameList Next(std::deque<NameList> &answers) {
    NameList n = answers.front();
    if (answers.size() > 1) {
      answers.pop_front();
    }
    return n;
  }
};

} // namespace kiv::engine::testing
