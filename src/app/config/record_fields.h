/*
 * Ties record fields to their serialized names through overloaded Visit templates, so that one
 * list per record drives encoding, decoding and the fingerprint. A visitor's Record calls Visit
 * again for the nested type, and in this way the walk descends from Configuration, Installation or
 * the agent counts to single members. Fields are passed as mutable references because reading
 * visitors assign them. The order of calls decides the JSON output and the fingerprint's bytes,
 * whereas the JSON reader finds members by name. A field not listed here is neither saved, loaded
 * nor compared.
 */
#pragma once

// The serialized members of every configuration record, in their JSON order, behind one
// visitor protocol shared by the YAML layering and the JSON codec. A visitor offers
// `Member(name, field)` for strings, bools, 64-bit integers and string lists, `Member(name,
// field, kOmitEmpty)` for strings left out when empty, and `Record(name, record)` for a
// nested record (a shared_ptr to a record is allowed and may be null).

#include <memory>
#include <vector>

#include "app/build/version.h"
#include "app/config/configuration.h"

namespace kiv::config {

// Matters only when JSON is written; the JSON reader and the fingerprint writer ignore it.
inline constexpr bool kOmitEmpty = true;

/// The saved installation file's record.
struct Installation {
  General general;
  Type type;
  Station station;
  Network network;
  // The build that wrote the file. Loading compares its version with the running build to detect
  // an upgrade or downgrade.
  build::Info version;
  // The `--set` entries as "path=value" texts, already merged when Save copies them.
  std::vector<std::string> values;
};

// General has no serialized members: it is written as {} and nothing is read back into it.
template <class V> void Visit(General &, V &) {}

template <class V> void Visit(Type &t, V &v) {
  v.Member("engine", t.engine);
  // The name differs from the field because `public` is a C++ keyword.
  v.Member("public", t.isPublic);
  v.Member("staging", t.staging);
  v.Member("synthetics", t.synthetics);
  v.Member("hq", t.hq);
  v.Member("kiv", t.kiv);
  v.Member("environment", t.environment);
}

// The agent counts are left out on purpose of this list's callers: they are encoded separately
// into the agents file, so changing them alters neither the installation file nor the fingerprint.
template <class V> void Visit(Station &s, V &v) {
  v.Member("id", s.id);
  v.Member("locationId", s.locationId);
  v.Member("locationName", s.locationName);
  v.Member("token", s.token);
  v.Member("tunnelId", s.tunnelId);
}

template <class V> void Visit(Kiv &k, V &v) {
  v.Member("apiUrl", k.apiUrl);
  v.Member("asyncUrl", k.asyncUrl);
  v.Member("tunnelServers", k.tunnelServers);
  v.Member("registry", k.registry);
  v.Member("registryUsername", k.registryUsername);
  v.Member("registryPassword", k.registryPassword);
  v.Member("requestTimeout", k.requestTimeout);
}

template <class V> void Visit(Synthetics &s, V &v) {
  v.Member("apiUrlToken", s.apiUrlToken, kOmitEmpty);
  v.Member("apiUrlCert", s.apiUrlCert, kOmitEmpty);
  v.Member("apiCaBundle", s.apiCaBundle, kOmitEmpty);
  v.Member("requestTimeout", s.requestTimeout);
}

// Parse derives `hostport`, `host` and `port` from `url`, so after a change of the URL it has to
// run again before these three agree with it.
template <class V> void Visit(Proxy &p, V &v) {
  v.Member("url", p.url);
  v.Member("hostport", p.hostport);
  v.Member("host", p.host);
  v.Member("port", p.port);
  v.Member("username", p.username);
  v.Member("password", p.password);
}

template <class V> void Visit(Network &n, V &v) {
  v.Record("proxy", n.proxy);
  v.Member("kerberos", n.kerberos);
}

template <class V> void Visit(Application &a, V &v) {
  v.Member("installationPath", a.installationPath);
  v.Member("userId", a.userId);
  v.Member("groupId", a.groupId);
  v.Member("configFileName", a.configFileName);
  v.Member("agentsFileName", a.agentsFileName);
  v.Member("composeFileName", a.composeFileName);
  v.Member("browsersFileName", a.browsersFileName);
  v.Member("envFileName", a.envFileName);
  v.Member("assetPath", a.assetPath);
  v.Member("browsersPath", a.browsersPath);
  v.Member("logsPath", a.logsPath);
  v.Member("partOfTag", a.partOfTag);
  v.Member("networkName", a.networkName);
  v.Member("kerberosPath", a.kerberosPath);
  v.Member("publicNginxPath", a.publicNginxPath);
}

template <class V> void Visit(Identity &i, V &v) {
  v.Member("path", i.path);
  v.Member("cert", i.cert);
  v.Member("key", i.key);
  v.Member("ca", i.ca);
  v.Member("location", i.location);
  v.Member("ttl", i.ttl);
}

template <class V> void Visit(EngineVersions &e, V &v) {
  v.Member("api", e.api);
  v.Member("engine", e.engine);
  v.Member("compose", e.compose);
  v.Member("containerd", e.containerd);
}

template <class V> void Visit(Docker &d, V &v) {
  v.Record("versions", d.versions);
}

template <class V> void Visit(Podman &p, V &v) {
  v.Record("versions", p.versions);
}

template <class V> void Visit(StationInstallationAgents &a, V &v) {
  v.Member("ccagent", a.ccagent);
  v.Member("fpm", a.fpm);
  v.Member("jmeter2", a.jmeter2);
  v.Member("jmeter4", a.jmeter4);
  v.Member("jmeter5", a.jmeter5);
  v.Member("webdriver", a.webdriver);
  v.Member("tls", a.tls);
  v.Member("websocket", a.websocket);
}

// Names are part of the saved file's format. The JSON reader ignores case but not the underscore,
// so renaming "git_commit" to "gitCommit" would stop existing files from filling this field.
template <class V> void Visit(build::Info &i, V &v) {
  v.Member("version", i.Version);
  v.Member("git_commit", i.GitCommit);
  v.Member("date", i.Date);
  v.Member("PublicBuild", i.PublicBuild);
}

// State found while loading, such as `savedVersion`, `savedType` and `locationRefusal`, is not
// listed and so stays out of the JSON and the fingerprint.
template <class V> void Visit(Configuration &c, V &v) {
  v.Record("general", c.general);
  v.Record("type", c.type);
  v.Record("station", c.station);
  v.Record("kiv", c.kiv);
  v.Record("synthetics", c.synthetics);
  v.Record("network", c.network);
  v.Record("application", c.application);
  v.Record("identity", c.identity);
  v.Record("docker", c.docker);
  v.Record("podman", c.podman);
  v.Member("Values", c.Values);
  v.Member("InstallationValues", c.InstallationValues);
  v.Member("Activate", c.Activate);
  v.Member("Debug", c.Debug);
  v.Member("Purge", c.Purge);
  v.Member("Offline", c.Offline);
}

template <class V> void Visit(Installation &i, V &v) {
  v.Record("general", i.general);
  v.Record("type", i.type);
  v.Record("station", i.station);
  v.Record("network", i.network);
  v.Record("version", i.version);
  v.Member("values", i.values);
}

} // namespace kiv::config
