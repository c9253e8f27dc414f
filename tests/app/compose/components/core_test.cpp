/*
 * Checks what the core services, the networks and the global component render from their default
 * templates on Tovo and public stations, with Docker and with Podman. Expected compose text is
 * parsed and compared as a tree, so layout does not matter, while env snippets and a few quoted
 * entries are compared as text. A StationConfig supplies the record, which tests adjust before
 * rendering. Values go in through SetValue, and later changes go through the definition that the
 * service hands out.
 */
#include "app/compose/components/core_services.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/build/embedded_files.h"
#include "app/compose/components/generic.h"
#include "app/compose/components/networks.h"
#include "app/compose/station.h"
#include "support/capture_logger.h"

namespace kiv::compose {
namespace {

using testing::ConfigKind;
using testing::StationConfig;
using testing::Yaml;

// A name that is not listed falls through to ToolsService, so a misspelt one in a case shows up as
// a wrong tree and not as a missing service.
std::unique_ptr<Service> MakeService(const std::string &name,
                                     std::shared_ptr<const ConfigSource> source) {
  if (name == "redis") {
    return std::make_unique<RedisService>(source);
  }
  if (name == "nginx") {
    return std::make_unique<NginxService>(source);
  }
  if (name == "api") {
    return std::make_unique<ApiService>(source);
  }
  if (name == "pdns") {
    return std::make_unique<PdnsService>(source);
  }
  if (name == "popstats") {
    return std::make_unique<PopstatsService>(source);
  }
  return std::make_unique<ToolsService>(source);
}

// The written snippet read back, so formatting does not matter but types do.
Value RenderedService(Service &service) {
  std::string snippet = service.GetComposeSnippet();
  // The flag is read after the rendering, because that is what can set it. EXPECT is used since
  // the ASSERT macros return without a value and do not compile in a function that returns one.
  EXPECT_FALSE(service.ErrorDetected()) << kiv::testing::CapturedText();
  return Yaml(snippet);
}

// The expected text is the body of the service, without its name on top. References such as
// ${KIV_REDIS_NAME} must survive the rendering unchanged, as the compose tool fills them in from
// the env file.
const char *const kRedis = R"(
container_name: "${KIV_REDIS_NAME}"
image: registry.example/redis:8
command: redis-server --appendonly yes
restart: always
volumes: ["redis_cache:/data:Z"]
ports: ["127.0.0.1:6379:6379"]
labels:
  norvane.kiv.name: redis
  norvane.kiv.instance: redis-popcheck
  norvane.kiv.component: static
  norvane.kiv.part-of: kiv-checkpoint
healthcheck: {test: [CMD, redis-cli, ping], interval: 60s, timeout: 5s, retries: 10}
deploy:
  restart_policy: {condition: always, delay: 0s, window: 10s}
  endpoint_mode: vip
networks: [kiv-checkpoint]
)";

// With no proxy configured, the KIV_PROXY entries are still written with nothing after the equals
// sign. The environment here is a list of NAME=value texts, so true in the last entry is part of a
// text and not a boolean.
const char *const kApi = R"(
user: "1010:1010"
container_name: kiv-api
image: registry.example/rocky9/kiv-pop-api:26.8.1-prod
restart: always
depends_on: {redis: {condition: service_started}}
labels:
  norvane.kiv.name: api
  norvane.kiv.instance: tessgate
  norvane.kiv.component: common
  norvane.kiv.part-of: kiv-checkpoint
volumes:
  - "api_sock:${KIV_API_SOCKET}:z"
  - "/opt/kiv/var/www/assets:${KIV_ASSETS_MOUNT_PATH}:z"
environment:
  - "KIV_REDIS_HOST=${KIV_REDIS_NAME}"
  - KIV_API_HOST=api
  - KIV_PROXY_HOST=
  - KIV_PROXY_PORT=
  - KIV_PROXY_USER=
  - KIV_PROXY_PASSWORD=
  - KIV_AGENTS_JMETER_OLD=true
networks: [kiv-checkpoint]
)";

const char *const kNginxTovo = R"(
container_name: "${KIV_NGINX_NAME}"
user: "1010:1010"
image: registry.example/alpine3/kiv-pop-nginx:26.8-prod
depends_on: {api: {condition: service_started}}
restart: always
ports: ["127.0.0.1:80:80"]
labels:
  norvane.kiv.name: nginx
  norvane.kiv.instance: nginx
  norvane.kiv.component: static
  norvane.kiv.part-of: kiv-checkpoint
volumes:
  - "api_sock:${KIV_API_SOCKET}:z"
  - "/opt/kiv/var/www/assets:${KIV_ASSETS_MOUNT_PATH}:z"
environment: [KIV_PROXY_HOST=, KIV_PROXY_PORT=, KIV_PROXY_USER=, KIV_PROXY_PASSWORD=]
deploy:
  restart_policy: {condition: always, delay: 0s, window: 10s}
  endpoint_mode: vip
networks: [kiv-checkpoint]
)";

// Compared with the Tovo text, the public station also publishes port 443 and mounts two host
// directories read-only. The rest must stay the same, so a change to the common part belongs in
// both constants.
const char *const kNginxPublic = R"(
container_name: "${KIV_NGINX_NAME}"
user: "1010:1010"
image: registry.example/alpine3/kiv-pop-nginx:26.8-prod
depends_on: {api: {condition: service_started}}
restart: always
ports: ["127.0.0.1:80:80", "443:443"]
labels:
  norvane.kiv.name: nginx
  norvane.kiv.instance: nginx
  norvane.kiv.component: static
  norvane.kiv.part-of: kiv-checkpoint
volumes:
  - "api_sock:${KIV_API_SOCKET}:z"
  - "/opt/kiv/var/www/assets:${KIV_ASSETS_MOUNT_PATH}:z"
  - /opt/kiv-nginx/sites-available:/etc/nginx/http.d:ro,z,slave
  - /opt/kiv-nginx/certs:/etc/ssl/kiv:ro,z,slave
environment: [KIV_PROXY_HOST=, KIV_PROXY_PORT=, KIV_PROXY_USER=, KIV_PROXY_PASSWORD=]
deploy:
  restart_policy: {condition: always, delay: 0s, window: 10s}
  endpoint_mode: vip
networks: [kiv-checkpoint]
)";

// The environment is a mapping here, so each value needs its quotes: a bare 53 would be a number,
// and a bare no is a boolean to YAML 1.1 readers. The container gets a fixed address on the
// network, which the pdns env snippet supplies.
const char *const kPdns = R"(
container_name: kiv-dns
user: root
image: registry.example/powerdns/pdns-recursor-53:5.3.0
restart: always
labels:
  norvane.kiv.name: pdns
  norvane.kiv.instance: pdns-recursor
  norvane.kiv.component: static
  norvane.kiv.part-of: kiv-checkpoint
environment:
  quiet: "no"
  PDNS_max_cache_entries: "200000"
  PDNS_local_address: "0.0.0.0"
  PDNS_trace: "no"
  PDNS_local_port: "53"
  PDNS_allow_from: "0.0.0.0/0"
  PDNS_dont_query: ""
networks:
  kiv-checkpoint: {ipv4_address: "${KIV_DNS_IP}"}
)";

// This text depends on two env snippets: KIV_NGINX_NAME comes from the one of nginx, the token and
// the host from its own. Both of the latter are empty by default.
const char *const kPopstats = R"(
user: "1010:1010"
image: registry.example/synthetics/checkpoint-exporter:26.8
restart: always
labels:
  norvane.kiv.name: popstats
  norvane.kiv.instance: popstats-exporter
  norvane.kiv.component: metrics
  norvane.kiv.part-of: kiv-checkpoint
environment:
  - "API_ADDR=http://${KIV_NGINX_NAME}/api/status/tessmoor"
  - "TOKEN=${KIV_POPSTATS_TOKEN}"
  - "HOST=${KIV_POPSTATS_HOST}"
  - FREQUENCY=5s
  - REPORT_EVERY=12
  - AGENT-HOST=station-host
  - AGENT-PROCESS=PopStats
  - AGENT-NAME=station-host
  - EXPORTER_ONLY_NASS=true
  - KIV_PROXY_HOST=
  - KIV_PROXY_PORT=
  - KIV_PROXY_USER=
  - KIV_PROXY_PASSWORD=
  - CHECKPOINT_EXPORTER_DEBUG=false
deploy:
  restart_policy: {condition: always, delay: 0s, window: 10s}
networks: [kiv-checkpoint]
)";

// The labels with "true" are quoted so that they compare as text. Unlike the other services, this
// one has no instance label.
const char *const kTools = R"(
container_name: kiv-tools
image: registry.example/debian13/kiv-debug:26.8
restart: always
depends_on: {redis: {condition: service_started}}
labels:
  norvane.kiv.name: tools
  norvane.kiv.component: debug-tools
  norvane.kiv.run-update-ca-certs: "true"
  norvane.kiv.kerberos: "true"
  norvane.kiv.part-of: kiv-checkpoint
volumes:
  - "/opt/kiv/var/www/assets:${KIV_ASSETS_MOUNT_PATH}:z"
  - "api_sock:${KIV_API_SOCKET}:z"
deploy:
  restart_policy: {condition: always, delay: 0s, window: 10s}
environment: ["KIV_REDIS_HOST=${KIV_REDIS_NAME}"]
networks: [kiv-checkpoint]
)";

// The pointers refer to string literals and to constants initialized at compile time, so they are
// valid when the cases are registered before main runs.
struct ServiceCase {
  ConfigKind station;
  const char *component;
  const char *want;
};

class CoreServiceTrees : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(CoreServiceTrees, RenderAsExpected) {
  const ServiceCase &c = GetParam();
  StationConfig station(c.station);
  auto service = MakeService(c.component, station.source);
  // The message after the comparison is evaluated just on a mismatch, and rendering the snippet a
  // second time does no harm.
  EXPECT_EQ(RenderedService(*service), Yaml(c.want)) << service->GetComposeSnippet();
}

// Podman changes nothing in the core services: none of them carries the podman scale entry.
INSTANTIATE_TEST_SUITE_P(Stations, CoreServiceTrees,
                         ::testing::Values(ServiceCase{ConfigKind::TovoDocker, "redis", kRedis},
                                           ServiceCase{ConfigKind::TovoDocker, "api", kApi},
                                           ServiceCase{ConfigKind::TovoDocker, "nginx", kNginxTovo},
                                           ServiceCase{ConfigKind::TovoDocker, "pdns", kPdns},
                                           ServiceCase{ConfigKind::TovoDocker, "popstats",
                                                       kPopstats},
                                           ServiceCase{ConfigKind::TovoDocker, "tools", kTools},
                                           ServiceCase{ConfigKind::TovoPodman, "redis", kRedis},
                                           ServiceCase{ConfigKind::TovoPodman, "api", kApi},
                                           ServiceCase{ConfigKind::TovoPodman, "nginx", kNginxTovo},
                                           ServiceCase{ConfigKind::TovoPodman, "tools", kTools},
                                           ServiceCase{ConfigKind::Public, "redis", kRedis},
                                           ServiceCase{ConfigKind::Public, "api", kApi},
                                           ServiceCase{ConfigKind::Public, "nginx", kNginxPublic},
                                           ServiceCase{ConfigKind::Public, "pdns", kPdns},
                                           ServiceCase{ConfigKind::Public, "popstats", kPopstats}));

// The written text is searched instead of the parsed tree, because the quotes themselves matter:
// another YAML reader could take a bare true for a boolean.
TEST(CoreServices, LabelValuesStayTextAfterWriting) {
  StationConfig station;
  ToolsService tools(station.source);
  std::string snippet = tools.GetComposeSnippet();
  EXPECT_NE(snippet.find("norvane.kiv.kerberos: \"true\""), std::string::npos) << snippet;
  ApiService api(station.source);
  snippet = api.GetComposeSnippet();
  EXPECT_NE(snippet.find("user: \"1010:1010\""), std::string::npos)
      << "a user entry must not be read as a number by any compose tool: " << snippet;
}

// The four accepted spellings lead to two commands. Turning the append-only file off also adds
// --save with an empty argument, which disables Redis snapshots, so nothing is persisted.
TEST(CoreServices, RedisCommandFollowsAof) {
  struct {
    const char *aof;
    const char *command;
  } cases[] = {
      {"no", "redis-server --appendonly no --save \"\""},
      {"false", "redis-server --appendonly no --save \"\""},
      {"yes", "redis-server --appendonly yes"},
      {"true", "redis-server --appendonly yes"},
  };
  for (const auto &c : cases) {
    StationConfig station;
    RedisService redis(station.source);
    ASSERT_TRUE(redis.SetValue("redis.configuration.aof", c.aof));
    ServiceDefinition *def = redis.GetServiceDefinition();
    ASSERT_NE(def, nullptr) << kiv::testing::CapturedText();
    // The command has no field of its own in the definition, so it is found among the extra keys.
    EXPECT_EQ(*def->Extra.Find("command"), Value(c.command)) << c.aof;
  }
}

// SetValue accepts all of these values; a bad registry is noticed when the image name is built. An
// empty registry drops the prefix together with its slash. "5000" has been stored as an integer
// and "false" is refused as well, so both fall back to registry.example with a warning, while
// "mirror.local:5000" is not all digits and is used as text.
TEST(CoreServices, ImageReferenceFollowsValues) {
  struct {
    const char *path;
    const char *value;
    const char *image;
    const char *warning;
  } cases[] = {
      {"api.image.tag", "007", "registry.example/rocky9/kiv-pop-api:7", ""},
      {"api.image.registry", "", "rocky9/kiv-pop-api:26.8.1-prod", ""},
      {"api.image.registry", "false", "registry.example/rocky9/kiv-pop-api:26.8.1-prod",
       "ignoring invalid registry value type: false"},
      {"api.image.registry", "mirror.local:5000",
       "mirror.local:5000/rocky9/kiv-pop-api:26.8.1-prod", ""},
      {"api.image.registry", "5000", "registry.example/rocky9/kiv-pop-api:26.8.1-prod",
       "ignoring invalid registry value type: 5000"},
  };
  for (const auto &c : cases) {
    kiv::log::Get().ClearCaptured();
    StationConfig station;
    ApiService api(station.source);
    ASSERT_TRUE(api.SetValue(c.path, c.value));
    EXPECT_EQ(api.GetImageNames(), std::vector<std::string>{c.image}) << c.path << "=" << c.value;
    if (*c.warning != '\0') {
      EXPECT_TRUE(kiv::testing::Logged("WARN", c.warning)) << kiv::testing::CapturedText();
    }
  }
}

// The change itself is accepted, since any node may be replaced. The template then looks for
// entries below redis.image, finds a text there, and the rendering fails.
TEST(CoreServices, ReplacingAnInnerNodeMakesTheNextRenderingFail) {
  kiv::log::Get().ClearCaptured();
  StationConfig station;
  RedisService redis(station.source);
  ASSERT_TRUE(redis.SetValue("redis.image", "custom"));
  EXPECT_EQ(redis.GetServiceDefinition(), nullptr);
  EXPECT_TRUE(redis.ErrorDetected());
  EXPECT_TRUE(redis.GetComposeSnippet().empty());
  EXPECT_TRUE(redis.GetImageNames().empty());
  EXPECT_NE(kiv::testing::CapturedText().find(
                "ERROR\tfailed parsing redis service compose template: template: compose:"),
            std::string::npos)
      << kiv::testing::CapturedText();
}

// Values are frozen once the definition has been rendered, but the definition itself can still be
// edited. The snippet is written from it, so the added volume comes last in the list, and a dns
// entry appears although the template's expected output has none.
TEST(CoreServices, ChangesThroughTheRecordReachTheSnippet) {
  StationConfig station;
  ApiService api(station.source);
  ServiceDefinition *def = api.GetServiceDefinition();
  ASSERT_NE(def, nullptr);
  def->Volumes.push_back("/etc/krb5.conf:/etc/krb5.conf:ro");
  def->Dns.push_back("172.18.18.18");
  Value tree = Yaml(api.GetComposeSnippet());
  EXPECT_EQ(tree.AsMap().Find("volumes")->AsList().back(),
            Value("/etc/krb5.conf:/etc/krb5.conf:ro"));
  EXPECT_EQ(*tree.AsMap().Find("dns"), Value(List{"172.18.18.18"}));
}

TEST(CoreServices, ProxyCredentialsCannotBreakOrChangeTheFile) {
  StationConfig station;
  station.record.network.proxy.host = "proxy.local";
  station.record.network.proxy.port = "3128";
  station.record.network.proxy.username = "dom\\user";
  // The password combines what could break the output: a double quote, a dollar sign, a blank, a
  // backslash followed by n, and a real line break. The backslash pair and the line break must
  // stay distinct, and $HOME must not be replaced by a variable.
  station.record.network.proxy.password = "p\"a$HOME s\\n\nx";
  // These are the services whose expected text carries the proxy entries.
  for (const char *name : {"api", "nginx", "popstats"}) {
    auto service = MakeService(name, station.source);
    Value tree = RenderedService(*service);
    const List &env = tree.AsMap().Find("environment")->AsList();
    // What the compose tool reads back after its own "$$" handling is the configured text.
    EXPECT_NE(std::find(env.begin(), env.end(), Value("KIV_PROXY_HOST=proxy.local")), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), Value("KIV_PROXY_PORT=3128")), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), Value("KIV_PROXY_USER=dom\\user")), env.end())
        << service->GetName();
    EXPECT_NE(std::find(env.begin(), env.end(), Value("KIV_PROXY_PASSWORD=p\"a$$HOME s\\n\nx")),
              env.end())
        << service->GetName() << ": " << service->GetComposeSnippet();
  }
}

const char *const kNetworksPublic = R"(
kiv-checkpoint:
  name: kiv-checkpoint
  driver: bridge
  enable_ipv6: true
  ipam:
    driver: default
    config: [{subnet: 172.18.0.0/16, ip_range: 172.18.0.0/20}]
)";

// Without a subnet the ipam section has no config entry at all, and an empty subnet counts as
// none. The ip_range belongs to the public default; a subnet set on a Tovo station is written
// without one.
TEST(CoreNetworks, IpamConfigOnlyWithASubnetAndIpv6AsABoolean) {
  struct {
    ConfigKind station;
    const char *subnet; // nullptr: the default value
    const char *ipv6;   // nullptr: the default value
    const char *want;
  } cases[] = {
      {ConfigKind::TovoDocker, nullptr, nullptr,
       "kiv-checkpoint: {name: kiv-checkpoint, driver: bridge, enable_ipv6: false, "
       "ipam: {driver: default}}"},
      {ConfigKind::TovoDocker, "", nullptr,
       "kiv-checkpoint: {name: kiv-checkpoint, driver: bridge, enable_ipv6: false, "
       "ipam: {driver: default}}"},
      {ConfigKind::TovoDocker, "10.20.0.0/16", "true",
       "kiv-checkpoint: {name: kiv-checkpoint, driver: bridge, enable_ipv6: true, "
       "ipam: {driver: default, config: [{subnet: 10.20.0.0/16}]}}"},
      {ConfigKind::Public, nullptr, nullptr, kNetworksPublic},
      // A value from the command line is text; it still reaches the file as a boolean.
      {ConfigKind::Public, nullptr, "false",
       "kiv-checkpoint: {name: kiv-checkpoint, driver: bridge, enable_ipv6: false, "
       "ipam: {driver: default, config: [{subnet: 172.18.0.0/16, ip_range: 172.18.0.0/20}]}}"},
  };
  for (const auto &c : cases) {
    StationConfig station(c.station);
    Networks networks(station.source);
    if (c.subnet != nullptr) {
      // Setting the value this way runs the subnet check first, so the cases need values that pass
      // it.
      ASSERT_TRUE(networks.SetValue("networks.subnet", c.subnet));
    }
    if (c.ipv6 != nullptr) {
      ASSERT_TRUE(networks.SetValue("networks.ipv6", c.ipv6));
    }
    const Value *def = networks.GetNetworksDefinition();
    ASSERT_NE(def, nullptr) << kiv::testing::CapturedText();
    EXPECT_EQ(*def, Yaml(c.want)) << (c.subnet ? c.subnet : "(default)") << " "
                                  << (c.ipv6 ? c.ipv6 : "(default)");
  }
}

// Whatever a values file holds, only a boolean reaches the compose file.
TEST(CoreNetworks, Ipv6ThatIsNoBooleanFailsTheDefinition) {
  // The real Tovo compose template is combined with a made-up values file, which gets round the
  // check in SetValue and reaches the later one on the rendered definition. FindEmbedded must find
  // the file, as its result is dereferenced directly.
  std::string compose(*kiv::build::FindEmbedded("templates/compose_networks.tovo"));
  struct {
    const char *ipv6;
    const char *shown;
  } cases[] = {{"maybe", "\"maybe\""}, {"", "\"<no value>\""}, {"1", "1"}};
  // An empty entry is null, which the template prints as the text <no value>. Text is shown in
  // quotes in the message and the number 1 without them, so the reader can tell the types apart.
  for (const auto &c : cases) {
    kiv::log::Get().ClearCaptured();
    StationConfig station;
    Networks networks(station.source);
    // The template is stored under the plain name, without the .tovo suffix, and the Tovo station
    // falls back to it because the map has no variant.
    networks.UseTemplateFiles(
        std::make_shared<MapTemplateFiles>(std::map<std::string, std::string, std::less<>>{
            {"templates/values_networks",
             std::string("networks:\n  subnet:\n  ipv6: ") + c.ipv6 + "\n"},
            {"templates/compose_networks", compose}}));
    EXPECT_EQ(networks.GetNetworksDefinition(), nullptr) << c.ipv6;
    EXPECT_TRUE(networks.ErrorDetected());
    EXPECT_TRUE(
        kiv::testing::Logged("ERROR", std::string("failed loading networks definition: enable_ipv6 "
                                                  "of network kiv-checkpoint is ") +
                                          c.shown + ", not true or false"))
        << kiv::testing::CapturedText();
  }
}

// Engines before Docker 27 refuse a network that enables IPv6 without an IPv6 subnet unless their
// daemon names an IPv6 pool; the installer asks the engine only when the network is such a one.
TEST(CoreNetworks, Ipv6SubnetLeftToTheEngine) {
  struct {
    const char *what;
    ConfigKind station;
    // The pairs are set in the order given before the definition is used; an empty list keeps the
    // station's defaults.
    std::vector<std::pair<const char *, const char *>> set;
    bool leaves;
  } cases[] = {
      {"tovo default", ConfigKind::TovoDocker, {}, false},
      {"public default: IPv6 with an IPv4 subnet only", ConfigKind::Public, {}, true},
      {"public without IPv6", ConfigKind::Public, {{"networks.ipv6", "false"}}, false},
      {"tovo IPv6 without subnet", ConfigKind::TovoDocker, {{"networks.ipv6", "true"}}, true},
      {"tovo IPv6 with an IPv4 subnet",
       ConfigKind::TovoDocker,
       {{"networks.ipv6", "true"}, {"networks.subnet", "10.20.0.0/16"}},
       true},
      {"tovo IPv6 with an IPv6 subnet",
       ConfigKind::TovoDocker,
       {{"networks.ipv6", "true"}, {"networks.subnet", "fd00:18::/64"}},
       false},
  };
  for (const auto &c : cases) {
    // The cases share one loop, so the trace names the one that failed. A refused SetValue ends
    // the whole test, including the cases after it.
    SCOPED_TRACE(c.what);
    StationConfig station(c.station);
    Networks networks(station.source);
    for (const auto &[path, value] : c.set) {
      ASSERT_TRUE(networks.SetValue(path, value)) << path;
    }
    EXPECT_EQ(networks.LeavesIpv6SubnetToEngine(), c.leaves) << kiv::testing::CapturedText();
  }
}

TEST(CoreNetworks, NetworkNameComesFromTheConfiguration) {
  StationConfig station;
  // The record is changed before the first rendering. The new name must appear twice, as the key
  // of the network and as its name entry.
  station.record.application.networkName = "other-net";
  Networks networks(station.source);
  const Value *def = networks.GetNetworksDefinition();
  ASSERT_NE(def, nullptr);
  ASSERT_NE(def->AsMap().Find("other-net"), nullptr);
  EXPECT_EQ(*def->AsMap().Find("other-net")->AsMap().Find("name"), Value("other-net"));
  // The networks component contributes nothing to the env file, and that must not mark it as
  // failed.
  EXPECT_TRUE(networks.GetEnvSnippet().empty());
  EXPECT_FALSE(networks.ErrorDetected());
}

TEST(CoreGlobal, VolumesCarryTheirLabels) {
  StationConfig station;
  // The tag from the record has to reach the part-of label of each volume, not just the first.
  station.record.application.partOfTag = "my-station";
  Generic global("global", station.source);
  Value tree = Yaml(global.GetComposeSnippet());
  // Builds the expected labels of one volume. The name label need not match the volume's key: the
  // volume configuration carries kiv-configuration.
  auto volume = [](const char *name, const char *instance, const char *component) {
    return Mapping{{"labels", Mapping{{"norvane.kiv.name", name},
                                      {"norvane.kiv.instance", instance},
                                      {"norvane.kiv.component", component},
                                      {"norvane.kiv.part-of", "my-station"}}}};
  };
  Value want = Mapping{
      {"volumes",
       Mapping{{"redis_cache", volume("redis", "redis-volume", "cache")},
               {"api_sock", volume("api", "api-volume", "agent")},
               {"assets", volume("assets", "assets-volume", "agent")},
               {"configuration", volume("kiv-configuration", "kiv-checkpoint", "common")}}}};
  EXPECT_EQ(tree, want);
}

// These snippets are compared character by character, including headings, blank lines and the
// final line break. They define the variables that the compose texts refer to, partly across
// components: KIV_ASSETS_MOUNT_PATH comes from global and is used by api, nginx and tools.
// Renaming one here means changing the templates that use it.
TEST(CoreEnv, SnippetsAsWritten) {
  struct {
    const char *component;
    const char *want;
  } cases[] = {
      {"global",
       "######## GLOBAL CONF ########\nCOMPOSE_PROJECT_NAME=kiv\nENVIRONMENT_NAME=tovo\n\n"
       "######## PATHS ########\nKIV_ASSETS_MOUNT_PATH=/opt/kiv/var/www/assets\n\n"
       "######## Assets ########\nKIV_KEEP_OK=7\nKIV_KEEP_ERROR=14\n"
       "KIV_ASSETS_EXPIRY_STEP=3600\n"},
      {"redis", "######## REDIS CONF ########\nKIV_REDIS_NAME=kiv-redis\nKIV_REDIS_DB=2\n"},
      {"api", "######## API CONF ########\nKIV_API_SOCKET=/var/run/api\n"},
      {"nginx",
       "######## NGINX CONF ########\nKIV_NGINX_NAME=kiv-nginx\nKIV_NGINX_TARGET_PORT=80\n"},
      {"pdns", "######## PDNS CONF ########\nKIV_DNS_IP=172.18.18.18\n"},
      {"popstats", "##### POP STATS ####\nKIV_POPSTATS_TOKEN=\nKIV_POPSTATS_HOST=\n"},
      {"tools", ""},
  };
  for (const auto &c : cases) {
    StationConfig station;
    std::unique_ptr<Component> component;
    // The conversion to std::string compares the characters; comparing two const char pointers
    // would compare addresses.
    if (std::string(c.component) == "global") {
      component = std::make_unique<Generic>("global", station.source);
    } else {
      component = MakeService(c.component, station.source);
    }
    EXPECT_EQ(component->GetEnvSnippet(), c.want) << c.component;
    // The tools service has an empty snippet, so the flag is what tells a service without
    // variables from a failed one.
    EXPECT_FALSE(component->ErrorDetected()) << c.component;
  }
}

} // namespace
} // namespace kiv::compose
