#pragma once

#include <string>

#include "app/config/configuration.h"

namespace kiv::cmd {

/// The `--staging` flag: a boolean stored in `type.staging` that applies the staging endpoints as
/// soon as it is parsed, so that later flags and the help see them.
class StagingFlag {
public:
  explicit StagingFlag(config::Configuration &cfg) : cfg_(cfg) {}

  /// Stores the parsed boolean and applies the staging endpoints when it is true; false when the
  /// text is not a boolean spelling.
  bool Set(const std::string &text);
  /// Returns "true" or "false" after `type.staging`.
  std::string String() const;
  /// Returns the flag's type name.
  std::string Type() const { return "bool"; }
  /// Returns `type.staging`.
  bool Get() const;

private:
  config::Configuration &cfg_;
};

/// The `--hq` flag: a name stored in `type.hq` that applies that headquarters' endpoints as soon
/// as it is parsed (only effective when `type.synthetics` is already set at that moment).
class HqFlag {
public:
  explicit HqFlag(config::Configuration &cfg) : cfg_(cfg) {}

  /// Stores the name and applies the headquarters endpoints; always succeeds.
  bool Set(const std::string &text);
  /// Returns `type.hq`.
  std::string String() const;
  /// Returns the flag's type name.
  std::string Type() const { return "string"; }
  /// Returns `type.hq`.
  std::string Get() const;

private:
  config::Configuration &cfg_;
};

} // namespace kiv::cmd
