/*
 * Constructs the agent components, each of them the common Service base fixed to one name and
 * given the shared configuration source. Collection compares these names exactly, including case,
 * and keeps one service per name, so two classes with the same name would replace each other
 * there.
 */
#include "app/compose/components/agent_services.h"

namespace kiv::compose {

AssetCleanerService::AssetCleanerService(std::shared_ptr<const ConfigSource> config)
    : Service("assetCleaner", std::move(config)) {}

CcagentService::CcagentService(std::shared_ptr<const ConfigSource> config)
    : Service("ccagent", std::move(config)) {}

FpmService::FpmService(std::shared_ptr<const ConfigSource> config)
    : Service("fpm", std::move(config)) {}

ResultbrokerService::ResultbrokerService(std::shared_ptr<const ConfigSource> config)
    : Service("resultbroker", std::move(config)) {}

Jmeter2Service::Jmeter2Service(std::shared_ptr<const ConfigSource> config)
    : Service("jmeter2", std::move(config)) {}

Jmeter4Service::Jmeter4Service(std::shared_ptr<const ConfigSource> config)
    : Service("jmeter4", std::move(config)) {}

Jmeter5Service::Jmeter5Service(std::shared_ptr<const ConfigSource> config)
    : Service("jmeter5", std::move(config)) {}

OptunnelService::OptunnelService(std::shared_ptr<const ConfigSource> config)
    : Service("optunnel", std::move(config)) {}

// The one constructor here that passes a checker: it accepts "1" for "webdriver.replicas" and
// refuses "2", while other webdriver values are not restricted by it.
WebdriverService::WebdriverService(std::shared_ptr<const ConfigSource> config)
    : Service("webdriver", std::move(config), std::make_shared<WebdriverChecker>()) {}

TlsService::TlsService(std::shared_ptr<const ConfigSource> config)
    : Service("tls", std::move(config)) {}

WebsocketService::WebsocketService(std::shared_ptr<const ConfigSource> config)
    : Service("websocket", std::move(config)) {}

} // namespace kiv::compose
