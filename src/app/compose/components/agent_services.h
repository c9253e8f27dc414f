#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/compose/components/service.h"

namespace kiv::compose {

/// The asset directory cleaner (`assetCleaner`).
class AssetCleanerService : public Service {
public:
  explicit AssetCleanerService(std::shared_ptr<const ConfigSource> config);
};

/// The HTTP/HTTPS check agent (`ccagent`).
class CcagentService : public Service {
public:
  explicit CcagentService(std::shared_ptr<const ConfigSource> config);
};

/// The full-page agent (`fpm`).
class FpmService : public Service {
public:
  explicit FpmService(std::shared_ptr<const ConfigSource> config);
};

/// The result broker of the agents (`resultbroker`).
class ResultbrokerService : public Service {
public:
  explicit ResultbrokerService(std::shared_ptr<const ConfigSource> config);
};

/// The JMeter 2 agent (`jmeter2`).
class Jmeter2Service : public Service {
public:
  explicit Jmeter2Service(std::shared_ptr<const ConfigSource> config);
};

/// The JMeter 4 agent (`jmeter4`).
class Jmeter4Service : public Service {
public:
  explicit Jmeter4Service(std::shared_ptr<const ConfigSource> config);
};

/// The JMeter 5 agent (`jmeter5`).
class Jmeter5Service : public Service {
public:
  explicit Jmeter5Service(std::shared_ptr<const ConfigSource> config);
};

/// The tunnel client of tovo stations (`optunnel`).
class OptunnelService : public Service {
public:
  explicit OptunnelService(std::shared_ptr<const ConfigSource> config);
};

/// The WebDriver agent (`webdriver`), whose replica count is 0 or 1.
class WebdriverService : public Service {
public:
  explicit WebdriverService(std::shared_ptr<const ConfigSource> config);
};

/// The SSL/TLS agent (`tls`).
class TlsService : public Service {
public:
  explicit TlsService(std::shared_ptr<const ConfigSource> config);
};

/// The WebSocket agent (`websocket`).
class WebsocketService : public Service {
public:
  explicit WebsocketService(std::shared_ptr<const ConfigSource> config);
};

/// The browser session proxy (`seleniumProxy`); it also needs the video recorder image.
class SeleniumProxyService : public Service {
public:
  explicit SeleniumProxyService(std::shared_ptr<const ConfigSource> config);

  /// Returns the proxy image, then the video recorder image from the configured registry.
  std::vector<std::string> GetImageNames() override;
};

} // namespace kiv::compose
