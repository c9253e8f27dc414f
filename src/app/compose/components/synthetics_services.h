#pragma once

#include <memory>

#include "app/compose/components/service.h"

namespace kiv::compose {

/// The identity certificate refresher (`certRefresher`).
class CertRefresherService : public Service {
public:
  explicit CertRefresherService(std::shared_ptr<const ConfigSource> config);
};

/// The synthetics scheduler (`scheduler`).
class SchedulerService : public Service {
public:
  explicit SchedulerService(std::shared_ptr<const ConfigSource> config);
};

/// The synthetics probe (`probe`).
class ProbeService : public Service {
public:
  explicit ProbeService(std::shared_ptr<const ConfigSource> config);
};

/// The synthetics result processor (`resultProcessor`).
class ResultProcessorService : public Service {
public:
  explicit ResultProcessorService(std::shared_ptr<const ConfigSource> config);
};

/// The synthetics metric collector (`metricCollector`).
class MetricCollectorService : public Service {
public:
  explicit MetricCollectorService(std::shared_ptr<const ConfigSource> config);
};

/// The synthetics station state service (`stationState`).
class StationStateService : public Service {
public:
  explicit StationStateService(std::shared_ptr<const ConfigSource> config);
};

/// The synthetics location proxy client (`locationProxyClient`).
class LocationProxyClientService : public Service {
public:
  explicit LocationProxyClientService(std::shared_ptr<const ConfigSource> config);
};

} // namespace kiv::compose
