/*
 * Turns the station's configuration into the value tree that templates read. The JSON source
 * converts anew at each call, while the two record-backed sources go through RecordTreeCache,
 * which hands out one shared tree until the record differs. A change produces a new tree instead
 * of altering the old one, so callers can keep what they were given.
 */
#include "app/compose/components/config_source.h"

#include <mutex>

#include "app/compose/values/json.h"
#include "app/config/config.h"
#include "app/config/config_map.h"
#include "app/config/record_fingerprint.h"

namespace kiv::compose {

// A missing key or a node of another kind at any level ends in false. Only a boolean counts: the
// text "true" under type.public does not make the station public.
bool IsPublicStation(const Value &tree) {
  const Mapping *top = tree.GetMap();
  const Value *type = top ? top->Find("type") : nullptr;
  const Mapping *typeMap = type ? type->GetMap() : nullptr;
  const Value *isPublic = typeMap ? typeMap->Find("public") : nullptr;
  return isPublic != nullptr && isPublic->IsBool() && isPublic->AsBool();
}

std::shared_ptr<const Value> JsonConfigSource::Tree() const {
  if (!producer_) {
    return nullptr;
  }
  auto json = producer_();
  if (!json) {
    return nullptr;
  }
  return std::make_shared<const Value>(ConfigTreeFromJson(*json));
}

std::shared_ptr<const Value> RecordTreeCache::TreeOf(const config::Configuration &record) {
  // The host facts are outside the encoded record but inside the tree.
  std::string fingerprint = config::RecordFingerprint(record);
  // The null check forces a build on the first call, when there is no tree to compare for.
  if (tree_ && fingerprint == fingerprint_ && record.osHostName == hostName_ &&
      record.osNumCpu == numCpu_) {
    return tree_;
  }
  // Built before the keys below are stored, so if the conversion throws, the old tree still goes
  // with its old fingerprint.
  tree_ = std::make_shared<const Value>(ConfigTreeFromJson(config::GetConfigMap(record)));
  fingerprint_ = std::move(fingerprint);
  hostName_ = record.osHostName;
  numCpu_ = record.osNumCpu;
  return tree_;
}

std::shared_ptr<const Value> RecordConfigSource::Tree() const {
  if (record_ == nullptr) {
    return nullptr;
  }
  return cache_.TreeOf(*record_);
}

namespace {

class ProcessSource : public ConfigSource {
public:
  std::shared_ptr<const Value> Tree() const override {
    config::Configuration *record = config::Get();
    if (record == nullptr) {
      return nullptr;
    }
    // TreeOf may replace the cached tree and its keys, so concurrent callers take turns; the
    // shared pointer each one gets stays valid after the lock is released.
    std::lock_guard<std::mutex> hold(mutex_);
    return cache_.TreeOf(*record);
  }

private:
  // One source serves the whole process.
  mutable std::mutex mutex_;
  mutable RecordTreeCache cache_;
};

} // namespace

std::shared_ptr<const ConfigSource> ProcessConfigSource() {
  static const auto source = std::make_shared<const ProcessSource>();
  return source;
}

} // namespace kiv::compose
