#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/compose/values/value.h"
#include "app/config/configuration.h"

namespace kiv::compose {

/// Supplies the configuration tree that templates see as `.cfg`.
class ConfigSource {
public:
  virtual ~ConfigSource() = default;
  /// Returns the configuration tree as it is now, or nullptr when the configuration is
  /// unavailable. The tree is shared and never changes: a caller may keep it, and a later call
  /// returns another tree when the configuration has changed in between.
  virtual std::shared_ptr<const Value> Tree() const = 0;
};

/// Returns whether the tree describes a public station (`type.public` is true).
bool IsPublicStation(const Value &tree);

/// A source that converts the configuration written as JSON (numbers become floats).
class JsonConfigSource : public ConfigSource {
public:
  using Producer = std::function<std::optional<nlohmann::json>()>;
  explicit JsonConfigSource(Producer producer) : producer_(std::move(producer)) {}
  std::shared_ptr<const Value> Tree() const override;

private:
  Producer producer_;
};

/// A source holding a fixed tree, for tools and tests.
class FixedConfigSource : public ConfigSource {
public:
  explicit FixedConfigSource(Value tree) : tree_(std::make_shared<const Value>(std::move(tree))) {}
  std::shared_ptr<const Value> Tree() const override { return tree_; }

private:
  std::shared_ptr<const Value> tree_;
};

/// Keeps the tree built from a configuration record until the record changes. Building the tree
/// (the record through JSON text into values) costs far more than packing the record's members
/// into a fingerprint, so the fingerprint is what tells whether the kept tree is still current.
class RecordTreeCache {
public:
  /// Returns the tree of the record, rebuilt only when the record differs from the last call.
  std::shared_ptr<const Value> TreeOf(const config::Configuration &record);

private:
  std::string fingerprint_;
  std::string hostName_;
  int64_t numCpu_ = 0;
  std::shared_ptr<const Value> tree_;
};

/// A source reading a configuration record, which the caller keeps alive, as the `.cfg` tree.
class RecordConfigSource : public ConfigSource {
public:
  explicit RecordConfigSource(const config::Configuration *record) : record_(record) {}
  std::shared_ptr<const Value> Tree() const override;

private:
  const config::Configuration *record_;
  mutable RecordTreeCache cache_;
};

/// Returns the source backed by the process-wide configuration (no tree while it cannot load).
std::shared_ptr<const ConfigSource> ProcessConfigSource();

} // namespace kiv::compose
