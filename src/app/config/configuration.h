#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kiv::config {

/// Facts about the loaded installation; never serialized.
struct General {
  bool Installed = false;
  bool Upgrading = false;
};

/// Which station is installed and how.
struct Type {
  std::string engine;
  bool isPublic = false; // JSON "public"
  bool staging = false;
  bool synthetics = false;
  std::string hq = "us";
  bool kiv = true;
  std::string environment = "production";
};

/// Replica counts of the scalable agents; -1 means "not set".
struct StationInstallationAgents {
  int64_t ccagent = 0;
  int64_t fpm = 0;
  int64_t jmeter2 = 0;
  int64_t jmeter4 = 0;
  int64_t jmeter5 = 0;
  int64_t webdriver = 0;
  int64_t tls = 0;
  int64_t websocket = 0;

  /// Sets every count to -1 (not set).
  void Empty() { ccagent = fpm = jmeter2 = jmeter4 = jmeter5 = webdriver = tls = websocket = -1; }
};

/// Installer metadata the station API hands out; kept in memory only.
struct StationMetadata {
  bool autoScale = false;
  bool autoBalance = false;
  bool autoUpdate = false;
  bool proxy = false;
  std::string proxySource;
  bool monitoring = false;
  bool observability = false;
  bool logs = false;
  bool secretStorage = false;
  bool activate = false;
};

struct Station {
  std::string id;
  std::string locationId;
  std::string locationName;
  std::string token;
  std::string oneTimeToken; // not serialized
  std::string tunnelId;
  StationInstallationAgents agents;          // not serialized
  std::shared_ptr<StationMetadata> metadata; // not serialized, may be absent
};

struct Kiv {
  std::string apiUrl;
  std::string asyncUrl;
  std::string tunnelServers;
  std::string registry;
  std::string registryUsername;
  std::string registryPassword;
  std::string requestTimeout = "30s";
};

struct Synthetics {
  std::string apiUrlToken; // omitted when empty
  std::string apiUrlCert;  // omitted when empty
  std::string apiCaBundle; // omitted when empty
  std::string requestTimeout = "30s";
};

struct Proxy {
  std::string url;
  std::string hostport;
  std::string host;
  std::string port;
  std::string username;
  std::string password;
};

struct Network {
  Proxy proxy;
  bool kerberos = false;
};

struct Application {
  std::string installationPath = "/opt/kiv";
  int64_t userId = 1010;
  int64_t groupId = 1010;
  std::string configFileName = "kiv.json";
  std::string agentsFileName = "agents.json";
  std::string composeFileName = "docker-compose.yaml";
  std::string browsersFileName = "browsers.json";
  std::string envFileName = ".env";
  std::string assetPath = "var/www/assets";
  std::string browsersPath = "seleniumProxy";
  std::string logsPath = "var/log";
  std::string partOfTag = "kiv-checkpoint";
  std::string networkName = "kiv-checkpoint";
  std::string kerberosPath = "kerberos";
  std::string publicNginxPath = "/opt/kiv-nginx";
};

struct Identity {
  std::string path = "identity";
  std::string cert = "cert.pem";
  std::string key = "key.pem";
  std::string ca = "ca.pem";
  std::string location = "location.txt";
  int64_t ttl = 31400000;
};

/// Minimum versions an engine must meet; empty means no requirement.
struct EngineVersions {
  std::string api;
  std::string engine;
  std::string compose;
  std::string containerd;
};

struct Docker {
  std::shared_ptr<EngineVersions> versions =
      std::make_shared<EngineVersions>(EngineVersions{"1.41", "20.10.17", "2.0", "1.6.6"});
};

struct Podman {
  std::shared_ptr<EngineVersions> versions =
      std::make_shared<EngineVersions>(EngineVersions{"5.2.1", "5.2.1", "1.5", ""});
};

/// The one record of settings, facts and command-line values of a run.
struct Configuration {
  General general;
  Type type;
  Station station;
  Kiv kiv;
  Synthetics synthetics;
  Network network;
  Application application;
  Identity identity;
  Docker docker;
  Podman podman;

  std::vector<std::string> Values;
  std::vector<std::string> InstallationValues;
  bool Activate = false;
  bool Debug = false;
  bool Purge = false;
  bool Offline = false;
  // Where `install` and `update` only write the station's files, touching nothing else; empty
  // for a real run. Never serialized: it belongs to one run and must not reach the templates.
  std::string RenderOnly;
  // An archive of images (`--images`) that install and update load instead of pulling what it
  // holds. Never serialized: a later update pulls as before.
  std::string ImagesArchive;
  // The archive's SHA-256 as carried from the saving host (`--images-sha256`), empty when none
  // was given. Never serialized.
  std::string ImagesSha256;
  // `install` and `update` only tell what they would change (exit status 0, 2 or 1). Never
  // serialized.
  bool Check = false;
  // `--check` prints one JSON document instead of its lines. Never serialized.
  bool CheckJson = false;
  // `status` prints one JSON document instead of its lines. Never serialized.
  bool StatusJson = false;
  // `status` also writes its state in the Prometheus text format to this file. Never serialized.
  std::string StatusTextfile;
  // `status` prints one line and exits as a monitoring plugin does. Never serialized.
  bool StatusPlugin = false;
  // Why the location identity file was refused, empty when it was read or is missing; never
  // serialized. Install, update and the synthetics calls stop on it, the other commands go on.
  std::string locationRefusal;
  // The installer version that wrote the saved installation, for `status`; never serialized.
  std::string savedVersion;
  // The command this run carries out ("install", "update", ...); never serialized.
  std::string RunCommand;
  // The kinds and engine of the saved installation, before this run's flags; never serialized.
  // An update that keeps them can leave unchanged containers running.
  Type savedType;
  // How long install and update watch the started station before calling it up
  // (`--wait-settle`, `--wait-timeout`, KIV_WAIT_SETTLE, KIV_WAIT_TIMEOUT); never serialized.
  int64_t WaitSettle = 20;
  int64_t WaitTimeout = 300;

  // Host facts, cached by their queries; never serialized.
  std::string osArchitecture;
  int64_t osNumCpu = 0;
  std::string osHostName;
  std::string runningAsUserName;
};

} // namespace kiv::config
