#pragma once

#include <memory>

#include "app/compose/components/service.h"

namespace kiv::compose {

/// The Redis cache (`redis`), whose append-only setting is checked.
class RedisService : public Service {
public:
  explicit RedisService(std::shared_ptr<const ConfigSource> config);
};

/// The local web front (`nginx`).
class NginxService : public Service {
public:
  explicit NginxService(std::shared_ptr<const ConfigSource> config);
};

/// The local station API (`api`).
class ApiService : public Service {
public:
  explicit ApiService(std::shared_ptr<const ConfigSource> config);
};

/// The DNS recursor of public stations (`pdns`).
class PdnsService : public Service {
public:
  explicit PdnsService(std::shared_ptr<const ConfigSource> config);
};

/// The station statistics exporter (`popstats`).
class PopstatsService : public Service {
public:
  explicit PopstatsService(std::shared_ptr<const ConfigSource> config);
};

/// The debugging tools container (`tools`).
class ToolsService : public Service {
public:
  explicit ToolsService(std::shared_ptr<const ConfigSource> config);
};

} // namespace kiv::compose
