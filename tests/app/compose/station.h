#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/compose/components/config_source.h"
#include "app/compose/values/value.h"
#include "app/compose/values/yaml.h"
#include "app/config/configuration.h"

namespace kiv::compose::testing {

/// The kinds of station the tests render for (a record's engine and build type).
enum class ConfigKind { TovoDocker, TovoPodman, Public };

/// A configuration record with the defaults of a station kind, a known registry and host name.
struct StationConfig {
  config::Configuration record;
  std::shared_ptr<RecordConfigSource> source;

  explicit StationConfig(ConfigKind kind = ConfigKind::TovoDocker) {
    record.type.engine = kind == ConfigKind::TovoPodman ? "podman" : "docker";
    record.type.isPublic = kind == ConfigKind::Public;
    record.kiv.registry = "registry.example";
    record.osHostName = "station-host";
    record.osNumCpu = 4;
    source = std::make_shared<RecordConfigSource>(&record);
  }
};

/// Parses YAML text written in a test; fails the test when it does not parse.
inline Value Yaml(const std::string &text) {
  Value v;
  std::string error;
  EXPECT_TRUE(ReadYaml(text, v, error)) << error << "\n" << text;
  return v;
}

} // namespace kiv::compose::testing
