/*
 * Binds each service class to its fixed component name. Service looks up that name in the values
 * and in the rendered compose document, so it must match the key used there. Only Redis passes a
 * checker; the others keep the null default.
 */
#include "app/compose/components/core_services.h"

namespace kiv::compose {

RedisService::RedisService(std::shared_ptr<const ConfigSource> config)
    : Service("redis", std::move(config), std::make_shared<RedisChecker>()) {}

NginxService::NginxService(std::shared_ptr<const ConfigSource> config)
    : Service("nginx", std::move(config)) {}

ApiService::ApiService(std::shared_ptr<const ConfigSource> config)
    : Service("api", std::move(config)) {}

PdnsService::PdnsService(std::shared_ptr<const ConfigSource> config)
    : Service("pdns", std::move(config)) {}

PopstatsService::PopstatsService(std::shared_ptr<const ConfigSource> config)
    : Service("popstats", std::move(config)) {}

ToolsService::ToolsService(std::shared_ptr<const ConfigSource> config)
    : Service("tools", std::move(config)) {}

} // namespace kiv::compose
