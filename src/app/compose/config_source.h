#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/compose/value.h"
#include "app/config/configuration.h"

namespace kiv::compose {

/// Supplies the configuration tree that templates see as `.cfg`.
class ConfigSource {
public:
  virtual ~ConfigSource() = default;
  /// Returns a fresh configuration tree, or nothing when the configuration is unavailable.
  virtual std::optional<Value> Tree() const = 0;
};

/// Returns whether the tree describes a public station (`type.public` is true).
bool IsPublicStation(const Value &tree);

/// A source that converts the configuration written as JSON (numbers become floats).
class JsonConfigSource : public ConfigSource {
public:
  using Producer = std::function<std::optional<nlohmann::json>()>;
  explicit JsonConfigSource(Producer producer) : producer_(std::move(producer)) {}
  std::optional<Value> Tree() const override;

private:
  Producer producer_;
};

/// A source holding a fixed tree, for tools and tests.
class FixedConfigSource : public ConfigSource {
public:
  explicit FixedConfigSource(Value tree) : tree_(std::move(tree)) {}
  std::optional<Value> Tree() const override { return tree_; }
  /// Gives access to the tree so that a caller can change the configuration between renderings.
  Value &MutableTree() { return tree_; }

private:
  Value tree_;
};

/// A source reading a configuration record, which the caller keeps alive, as the `.cfg` tree.
class RecordConfigSource : public ConfigSource {
public:
  explicit RecordConfigSource(const config::Configuration *record) : record_(record) {}
  std::optional<Value> Tree() const override;

private:
  const config::Configuration *record_;
};

/// Returns the source backed by the process-wide configuration (no tree while it cannot load).
std::shared_ptr<const ConfigSource> ProcessConfigSource();

} // namespace kiv::compose
