/*
 * Gives each synthetics component the fixed name it is known by in the pool and passes the
 * configuration source on to the base Service, which does the rest. The shared pointer is moved
 * along, so the components read one common source instead of copies. GlobalCompose::AddServices
 * creates them only for a station with synthetics enabled.
 */
#include "app/compose/components/synthetics_services.h"

namespace kiv::compose {

CertRefresherService::CertRefresherService(std::shared_ptr<const ConfigSource> config)
    : Service("certRefresher", std::move(config)) {}

SchedulerService::SchedulerService(std::shared_ptr<const ConfigSource> config)
    : Service("scheduler", std::move(config)) {}

ProbeService::ProbeService(std::shared_ptr<const ConfigSource> config)
    : Service("probe", std::move(config)) {}

ResultProcessorService::ResultProcessorService(std::shared_ptr<const ConfigSource> config)
    : Service("resultProcessor", std::move(config)) {}

MetricCollectorService::MetricCollectorService(std::shared_ptr<const ConfigSource> config)
    : Service("metricCollector", std::move(config)) {}

StationStateService::StationStateService(std::shared_ptr<const ConfigSource> config)
    : Service("stationState", std::move(config)) {}

LocationProxyClientService::LocationProxyClientService(std::shared_ptr<const ConfigSource> config)
    : Service("locationProxyClient", std::move(config)) {}

} // namespace kiv::compose
