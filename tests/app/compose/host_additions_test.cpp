/*
 * Tests what a station's host settings add to its services: Kerberos mounts, the DNS entry and the
 * custom CA folder, and then the commands that refresh the CA store inside running containers.
 * Whole-station tests compare a compose tree with additions to one without, while single-service
 * tests build a service from templates held in memory. The update tests replace the container
 * query and the process runner with fakes and check the exact commands. Additions are made after
 * Configure, since they change the service definitions it has prepared.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "station_fixture.h"
#include "support/capture_logger.h"
#include "support/fake_process_runner.h"

namespace kiv::compose::testing {
namespace {

using kiv::testing::CapturedText;
using kiv::testing::Logged;
using Names = std::vector<std::string>;
using Added = std::map<std::string, Names>; // service -> entries appended to its volumes

// A volume entry reads host path, container path, options. The host part is the folder given as
// global.caDirectory; the container part depends on the image family, because Debian and Rocky
// read extra CA certificates from different folders.
const std::string kDebianCa = "/etc/my-cas:/usr/local/share/ca-certificates:ro,z";
const std::string kRockyCa = "/etc/my-cas:/etc/pki/ca-trust/source/anchors:ro,z";
// These two hold for the default paths of the cases below, /opt/kiv and kerberos. With slave
// propagation, mounts made later on the host show up in the container but not the other way round;
// the directory uses the recursive form.
const std::string kKrbFile = "/opt/kiv/kerberos/krb5.conf:/etc/krb5.conf:ro,z,slave";
const std::string kKrbDir = "/opt/kiv/kerberos/krb5.conf.d:/etc/krb5.conf.d:ro,z,rslave";

// Gives an empty list when the service is no map, the key is missing or its value is no list, so
// "no volumes key" and "empty volumes" compare as equal. An item that is not text is kept in its
// described form, so it still shows up in a comparison.
Names TextList(const Value &service, const char *key) {
  Names out;
  const Value *list = service.IsMap() ? service.AsMap().Find(key) : nullptr;
  if (list != nullptr && list->IsList()) {
    for (const Value &item : list->AsList()) {
      out.push_back(item.IsText() ? item.AsText() : Describe(item));
    }
  }
  return out;
}

// Works on its own copy and keeps the order of the remaining keys. A value that is no map, such as
// the null of an absent service, comes back unchanged.
Value Without(Value service, std::initializer_list<const char *> keys) {
  if (Mapping *m = service.GetMap()) {
    Mapping kept;
    for (const auto &[key, item] : *m) {
      // One side is a std::string, so the keys are compared by their text and not by pointer.
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        kept.Set(key, item);
      }
    }
    return kept;
  }
  return service;
}

// The additions as the install flow makes them: Kerberos and DNS before the check, the CA folder
// after the check and the image list.
bool AddAsTheFlowDoes(Station &station) {
  // The chain stops at the first step that fails, and an empty image list counts as a failure too.
  // The order shows in the result: a service that takes both gets its Kerberos entries ahead of
  // the CA folder.
  return station.global->AddKerberos() && station.global->AddDns() && station.global->Check() &&
         !station.global->GetAllImages().empty() && station.global->AddCustomCaDirectory();
}

// Builds two stations from the same settings, makes the additions on one of them, and demands that
// the trees differ in exactly the listed volumes and DNS entries.
TEST(HostAdditionsTest, ComposeFileGainsTheVolumesAndDnsOfTheStation) {
  struct Case {
    const char *what;
    StationKind kind;
    bool debug;
    bool kerberos;
    // Command line values in key=value form, applied during Configure.
    Names values;
    Added added;
    bool dns; // every service but pdns resolves through pdns
    // Rows that leave out the last two fields get these defaults. The row with "/srv/kiv/" and
    // "krb/" expects /srv/kiv/krb/krb5.conf, so slashes at the end of either setting must not be
    // doubled.
    const char *installationPath = "/opt/kiv";
    const char *kerberosPath = "kerberos";
  };
  // The tools service is listed only in rows with debug on. Of the services that take the CA
  // folder, resultbroker alone expects the Rocky path.
  const Case cases[] = {
      {"nothing asked for", StationKind::Tovo, false, false, {}, {}, false},
      {"custom CA folder",
       StationKind::Tovo,
       false,
       false,
       {"global.caDirectory=/etc/my-cas"},
       {{"ccagent", {kDebianCa}},
        {"fpm", {kDebianCa}},
        {"optunnel", {kDebianCa}},
        {"webdriver", {kDebianCa}},
        {"resultbroker", {kRockyCa}}},
       false},
      {"custom CA folder with debug tools",
       StationKind::Tovo,
       true,
       false,
       {"global.caDirectory=/etc/my-cas"},
       {{"ccagent", {kDebianCa}},
        {"fpm", {kDebianCa}},
        {"optunnel", {kDebianCa}},
        {"webdriver", {kDebianCa}},
        {"tools", {kDebianCa}},
        {"resultbroker", {kRockyCa}}},
       false},
      {"kerberos",
       StationKind::Tovo,
       true,
       true,
       {},
       {{"jmeter2", {kKrbFile, kKrbDir}},
        {"jmeter4", {kKrbFile, kKrbDir}},
        {"jmeter5", {kKrbFile, kKrbDir}},
        {"webdriver", {kKrbFile, kKrbDir}},
        {"tools", {kKrbFile, kKrbDir}}},
       false},
      {"kerberos below another installation path",
       StationKind::Tovo,
       false,
       true,
       {},
       {{"jmeter2",
         {"/srv/kiv/krb/krb5.conf:/etc/krb5.conf:ro,z,slave",
          "/srv/kiv/krb/krb5.conf.d:/etc/krb5.conf.d:ro,z,rslave"}},
        {"jmeter4",
         {"/srv/kiv/krb/krb5.conf:/etc/krb5.conf:ro,z,slave",
          "/srv/kiv/krb/krb5.conf.d:/etc/krb5.conf.d:ro,z,rslave"}},
        {"jmeter5",
         {"/srv/kiv/krb/krb5.conf:/etc/krb5.conf:ro,z,slave",
          "/srv/kiv/krb/krb5.conf.d:/etc/krb5.conf.d:ro,z,rslave"}},
        {"webdriver",
         {"/srv/kiv/krb/krb5.conf:/etc/krb5.conf:ro,z,slave",
          "/srv/kiv/krb/krb5.conf.d:/etc/krb5.conf.d:ro,z,rslave"}}},
       false,
       "/srv/kiv/",
       "krb/"},
      {"kerberos and custom CA folder: kerberos first, as the flow adds it first",
       StationKind::Tovo,
       true,
       true,
       {"global.caDirectory=/etc/my-cas"},
       {{"ccagent", {kDebianCa}},
        {"fpm", {kDebianCa}},
        {"optunnel", {kDebianCa}},
        {"resultbroker", {kRockyCa}},
        {"jmeter2", {kKrbFile, kKrbDir}},
        {"jmeter4", {kKrbFile, kKrbDir}},
        {"jmeter5", {kKrbFile, kKrbDir}},
        {"webdriver", {kKrbFile, kKrbDir, kDebianCa}},
        {"tools", {kKrbFile, kKrbDir, kDebianCa}}},
       false},
      {"public station takes only the DNS",
       StationKind::Public,
       true,
       true,
       {"global.caDirectory=/etc/my-cas"},
       {},
       true},
      {"synthetics station without a folder or kerberos",
       StationKind::Synthetics,
       false,
       false,
       {},
       {},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Fills the record before Configure runs and does so alike for both stations, which leaves the
    // additions as the only source of a difference.
    auto configured = [&](Station &station) {
      station.cfg.Debug = c.debug;
      station.cfg.network.kerberos = c.kerberos;
      station.cfg.application.installationPath = c.installationPath;
      station.cfg.application.kerberosPath = c.kerberosPath;
      return station.Configure();
    };
    // This station has the same kerberos flag and CA value, but the additions are never called on
    // it, so it serves as the baseline.
    Station plain(c.kind, "docker", c.values);
    ASSERT_TRUE(configured(plain)) << CapturedText();
    Value before = plain.ComposeTree();
    Station station(c.kind, "docker", c.values);
    ASSERT_TRUE(configured(station)) << CapturedText();
    ASSERT_TRUE(AddAsTheFlowDoes(station)) << CapturedText();
    Value after = station.ComposeTree();

    // The pointer leads into the tree held by after. The assertion has to end the test here,
    // because the loops below dereference it.
    const Value *services = after.IsMap() ? after.AsMap().Find("services") : nullptr;
    ASSERT_TRUE(services && services->IsMap()) << station.global->GetComposeFile();
    for (const auto &[name, service] : services->AsMap()) {
      SCOPED_TRACE(name);
      // For a service that only exists after the additions this is null, and the comparison of the
      // remaining keys then fails.
      Value old = plain.ComposeService(name);
      Names volumes = TextList(old, "volumes");
      auto it = c.added.find(name);
      if (it != c.added.end()) {
        // Added entries go behind the ones the template already had. For webdriver with both
        // settings that means its own volumes, the two Kerberos entries, then the CA folder.
        volumes.insert(volumes.end(), it->second.begin(), it->second.end());
      }
      EXPECT_EQ(TextList(service, "volumes"), volumes);
      // The DNS entry replaces the old list instead of joining it, while pdns keeps its own. The
      // text is a compose variable, so the tree holds the reference and not an address.
      Names dns = c.dns && name != "pdns" ? Names{"${KIV_DNS_IP}"} : TextList(old, "dns");
      EXPECT_EQ(TextList(service, "dns"), dns);
      EXPECT_EQ(Describe(Without(service, {"volumes", "dns"})),
                Describe(Without(old, {"volumes", "dns"})));
    }
    // The loop above visits only services that were rendered, so an expected service missing from
    // the compose file would otherwise go unnoticed.
    for (const auto &[name, entries] : c.added) {
      EXPECT_TRUE(services->AsMap().Contains(name)) << name << " not in the compose file";
    }
    // Everything outside the services stays as it was.
    EXPECT_EQ(Describe(Without(after, {"services"})), Describe(Without(before, {"services"})));
  }
}

TEST(HostAdditionsTest, PublicStationAddsTheDnsEvenOverAnEarlierList) {
  Station station(StationKind::Public);
  ASSERT_TRUE(station.Configure());
  // Writes straight into the definition, past the templates, so AddDns meets a list with two
  // entries. One entry must be left afterwards.
  station.global->Services().Find("redis")->GetServiceDefinition()->Dns = {"9.9.9.9", "1.1.1.1"};
  ASSERT_TRUE(station.global->AddDns());
  EXPECT_TRUE(Logged("INFO", "configuring local powerDns recursor"));
  EXPECT_EQ(TextList(station.ComposeService("redis"), "dns"), Names{"${KIV_DNS_IP}"});
  EXPECT_TRUE(TextList(station.ComposeService("pdns"), "dns").empty());
}

// A service of its own templates: labels and volumes as the test needs them.
std::unique_ptr<Service> MadeService(const std::string &name, const std::string &body,
                                     std::shared_ptr<const ConfigSource> source) {
  // The body is placed below the line "name:", so its lines need an indent of at least two spaces
  // to belong to the service. Both template paths end in the service's name, which ties the
  // templates to it.
  auto service = std::make_unique<Service>(name, source);
  service->UseTemplateFiles(
      std::make_shared<MapTemplateFiles>(std::map<std::string, std::string, std::less<>>{
          {"templates/values_" + name, name + ":\n  k: 1\n"},
          {"templates/compose_" + name, name + ":\n" + body}}));
  return service;
}

TEST(HostAdditionsTest, OneServiceTakesTheMountsOfItsLabels) {
  struct Case {
    const char *what;
    const char *body;
    Names caVolumes;       // after AddCustomCaFolderVolume("/ca")
    Names kerberosVolumes; // after AddKerberosVolumes
    const char *logged;
  };
  // The middle row sets both CA labels to "false" and still expects the mount: the presence of the
  // label decides, not its value. It has no Kerberos label, so its volumes stay at a:/a in that
  // half.
  const Case cases[] = {
      {"no volume list yet",
       "  image: x\n  labels:\n    norvane.kiv.run-update-ca-certs: \"true\"\n"
       "    norvane.kiv.kerberos: \"true\"\n",
       {"/ca:/usr/local/share/ca-certificates:ro,z"},
       {"/opt/kiv/kerberos/krb5.conf:/etc/krb5.conf:ro,z,slave",
        "/opt/kiv/kerberos/krb5.conf.d:/etc/krb5.conf.d:ro,z,rslave"},
       "added custom volume /ca -> /usr/local/share/ca-certificates to debian based container "
       "'svc'"},
      {"both families: rocky wins, whatever the values",
       "  image: x\n  labels:\n    norvane.kiv.run-update-ca-certs: \"false\"\n"
       "    norvane.kiv.run-update-ca-trust: \"false\"\n  volumes:\n    - \"a:/a\"\n",
       {"a:/a", "/ca:/etc/pki/ca-trust/source/anchors:ro,z"},
       {"a:/a"},
       "added custom volume /ca -> /etc/pki/ca-trust/source/anchors to rocky based container "
       "'svc'"},
      {"no label",
       "  image: x\n  volumes:\n    - \"a:/a\"\n",
       {"a:/a"},
       {"a:/a"},
       "custom CA not added to 'svc'"},
  };
  // The record keeps its defaults, from which the /opt/kiv/kerberos paths of the first row come.
  // It is declared before the source because the source is built on its address.
  kiv::config::Configuration cfg;
  auto source = std::make_shared<RecordConfigSource>(&cfg);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // No Station is built in this test, so the capturing logger that its constructor would install
    // has to be set up here.
    kiv::testing::InstallCapturingLogger();
    auto ca = MadeService("svc", c.body, source);
    // A service without a matching label also returns true: having nothing to mount is no error.
    ASSERT_TRUE(ca->AddCustomCaFolderVolume("/ca")) << CapturedText();
    EXPECT_EQ(ca->GetServiceDefinition()->Volumes, c.caVolumes);
    EXPECT_TRUE(Logged("DEBUG", c.logged)) << CapturedText();
    // A second service from the same body, so the CA volume added above does not appear in the
    // Kerberos list.
    auto krb = MadeService("svc", c.body, source);
    ASSERT_TRUE(krb->AddKerberosVolumes()) << CapturedText();
    EXPECT_EQ(krb->GetServiceDefinition()->Volumes, c.kerberosVolumes);
    // Kerberos adds two entries, so the first row ends with two volumes. The other rows keep just
    // a:/a, and a size of one therefore means nothing was added.
    EXPECT_TRUE(Logged("DEBUG", c.kerberosVolumes.size() > 1 ? "kerberos volume added to 'svc'"
                                                             : "kerberos volume not added to "
                                                               "'svc'"));
  }
}

TEST(HostAdditionsTest, AnUnavailableServiceStopsEveryAddition) {
  const struct {
    const char *what;
    // DNS is added on public stations, the two mounts on the others. Each addition needs the kind
    // of station where it is not skipped, or it would succeed without touching the broken service.
    bool isPublic;
    bool (GlobalCompose::*add)();
  } cases[] = {
      {"CA folder", false, &GlobalCompose::AddCustomCaDirectory},
      {"kerberos", false, &GlobalCompose::AddKerberos},
      {"dns", true, &GlobalCompose::AddDns},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Station station(c.isPublic ? StationKind::Public : StationKind::Tovo, "docker",
                    {"global.caDirectory=/etc/my-cas"});
    // With the flag off AddKerberos returns true at once and would never reach the broken service.
    station.cfg.network.kerberos = true;
    ASSERT_TRUE(station.Configure());
    auto source = std::make_shared<RecordConfigSource>(&station.cfg);
    // Added after Configure, so that the configuration phase succeeds and the unclosed bracket in
    // the YAML first matters when the addition asks for the service's definition.
    station.global->Services().Add(MadeService("broken", "  image: [unclosed\n", source));
    EXPECT_FALSE((station.global.get()->*c.add)());
    EXPECT_TRUE(station.global->ErrorDetected());
  }
}

TEST(HostAdditionsTest, CustomCaFolderValueKinds) {
  struct Case {
    const char *what;
    StationKind kind;
    Names values;
    bool ok;
    const char *level;
    const char *message;
  };
  // Text values appear quoted in the error message, but 1234 does not, because it was read as a
  // number. An unset and an empty folder both count as "not configured" and succeed.
  const Case cases[] = {
      {"not configured", StationKind::Tovo, {}, true, "DEBUG", "no custom CA dir configured"},
      {"set empty",
       StationKind::Tovo,
       {"global.caDirectory="},
       true,
       "DEBUG",
       "no custom CA dir configured"},
      {"digits only become a number",
       StationKind::Tovo,
       {"global.caDirectory=1234"},
       false,
       "ERROR",
       "global.caDirectory must be the full path of a host directory, not 1234"},
      // A relative name would be a named volume; ":" and "," would add volume options.
      {"relative name",
       StationKind::Tovo,
       {"global.caDirectory=my-cas"},
       false,
       "ERROR",
       "global.caDirectory must be the full path of a host directory, not \"my-cas\""},
      {"options after a colon",
       StationKind::Tovo,
       {"global.caDirectory=/etc/my-cas:/etc/passwd:rw"},
       false,
       "ERROR",
       "global.caDirectory must be the full path of a host directory, not "
       "\"/etc/my-cas:/etc/passwd:rw\""},
      {"a comma",
       StationKind::Tovo,
       {"global.caDirectory=/etc/a,b"},
       false,
       "ERROR",
       "global.caDirectory must be the full path of a host directory, not \"/etc/a,b\""},
      {"public station",
       StationKind::Public,
       {"global.caDirectory=/etc/my-cas"},
       true,
       "DEBUG",
       "not mounting custom CA directories for public stations"},
      {"refused on the host",
       StationKind::Tovo,
       {"global.caDirectory=/srv/refused"},
       false,
       "ERROR",
       "global.caDirectory cannot be mounted: /srv/refused is a link or no directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Station station(c.kind, "docker", c.values);
    // Replaces the check from the fixture, which accepts every folder, so it has to come after the
    // station is built. The reason is filled in even for accepted paths; only the return value
    // decides. For /srv/refused the reason becomes the end of the expected error message.
    station.global->UseCaFolderCheck([](const std::string &path, std::string *why) {
      *why = path + " is a link or no directory";
      return path != "/srv/refused";
    });
    ASSERT_TRUE(station.Configure()) << CapturedText();
    // ccagent takes the CA folder on a Tovo station, which makes it a good witness. Its definition
    // is turned into a value here so that later changes to the service cannot alter the snapshot.
    Value before = station.global->Services().Find("ccagent")->GetServiceDefinition()
                       ? ServiceDefinitionToValue(
                             *station.global->Services().Find("ccagent")->GetServiceDefinition())
                       : Value();
    // No row leads to a mount, so the definition must be unchanged both where the call succeeds
    // and where it fails.
    EXPECT_EQ(station.global->AddCustomCaDirectory(), c.ok);
    EXPECT_TRUE(Logged(c.level, c.message)) << CapturedText();
    EXPECT_EQ(Describe(ServiceDefinitionToValue(
                  *station.global->Services().Find("ccagent")->GetServiceDefinition())),
              Describe(before));
  }
}

TEST(HostAdditionsTest, KerberosOffOrOnAPublicStationAddsNothing) {
  for (StationKind kind : {StationKind::Tovo, StationKind::Public}) {
    Station station(kind);
    // The flag is off for Tovo and on for the public station, so each station has a different
    // reason to add nothing.
    station.cfg.network.kerberos = kind == StationKind::Public;
    ASSERT_TRUE(station.Configure());
    ASSERT_TRUE(station.global->AddKerberos());
    for (Service *service : station.global->Services().Services()) {
      for (const std::string &volume : service->GetServiceDefinition()->Volumes) {
        EXPECT_EQ(volume.find("krb5"), std::string::npos) << service->GetName();
      }
    }
    // The message belongs to the switched-off case; the public station must not log it.
    EXPECT_EQ(Logged("DEBUG", "not mounting Kerberos"), kind == StationKind::Tovo);
  }
}

// The engine's answers to the running-container query, by label filter; a missing filter is a
// failed listing.
struct FakeRunning {
  std::map<std::string, Names> answers;
  Names asked;
  RunningContainersQuery Query() {
    // The query holds a pointer to this object, which must therefore stay in place and outlive the
    // station's use of it.
    return [this](const std::string &filter) -> std::optional<Names> {
      // Noted before the lookup, so a listing that fails is recorded as asked too.
      asked.push_back(filter);
      auto it = answers.find(filter);
      if (it == answers.end()) {
        // No value stands for a failed listing, whereas an empty list is a good answer with
        // nothing running.
        return std::nullopt;
      }
      return it->second;
    };
  }
};

// The filter asks for the value true, while the mount goes by the presence of the label.
constexpr const char *kDebianFilter = "norvane.kiv.run-update-ca-certs=true";
constexpr const char *kRockyFilter = "norvane.kiv.run-update-ca-trust=true";

TEST(HostAdditionsTest, CaUpdateRunsInEveryAskingContainerInTurn) {
  struct Case {
    const char *what;
    const char *engine;
    std::map<std::string, Names> running;
    std::map<std::string, int> failing; // command line -> exit status
    Names commands;
    bool ok;
    Names errors;
  };
  // The names in the first row begin with a slash that must not reach the command: "/kiv-tools"
  // becomes "docker exec -u 0 kiv-tools". User 0 is root inside the container.
  const Case cases[] = {
      {"docker: debian list first, then rocky",
       "docker",
       {{kDebianFilter, {"/kiv-ccagent-1", "/kiv-fpm-1", "/kiv-tools"}},
        {kRockyFilter, {"/kiv-resultbroker-1"}}},
       {},
       {"docker exec -u 0 kiv-ccagent-1 /usr/sbin/update-ca-certificates",
        "docker exec -u 0 kiv-fpm-1 /usr/sbin/update-ca-certificates",
        "docker exec -u 0 kiv-tools /usr/sbin/update-ca-certificates",
        "docker exec -u 0 kiv-resultbroker-1 /usr/bin/update-ca-trust"},
       true,
       {}},
      {"podman names have no slash",
       "podman",
       {{kDebianFilter, {"kiv-ccagent-1"}}, {kRockyFilter, {"kiv-resultbroker-1"}}},
       {},
       {"podman exec -u 0 kiv-ccagent-1 /usr/sbin/update-ca-certificates",
        "podman exec -u 0 kiv-resultbroker-1 /usr/bin/update-ca-trust"},
       true,
       {}},
      {"one failing container does not stop the others",
       "docker",
       {{kDebianFilter, {"/kiv-ccagent-1", "/kiv-fpm-1", "/kiv-tools"}},
        {kRockyFilter, {"/kiv-resultbroker-1"}}},
       {{"docker exec -u 0 kiv-fpm-1 /usr/sbin/update-ca-certificates", 2}},
       {"docker exec -u 0 kiv-ccagent-1 /usr/sbin/update-ca-certificates",
        "docker exec -u 0 kiv-fpm-1 /usr/sbin/update-ca-certificates",
        "docker exec -u 0 kiv-tools /usr/sbin/update-ca-certificates",
        "docker exec -u 0 kiv-resultbroker-1 /usr/bin/update-ca-trust"},
       false,
       {"failed updating CA files in kiv-fpm-1: exit status 2\nout of kiv-fpm-1"}},
      {"nothing running", "docker", {{kDebianFilter, {}}, {kRockyFilter, {}}}, {}, {}, true, {}},
      {"a failed listing fails, the other list is still updated",
       "docker",
       {{kRockyFilter, {"/kiv-resultbroker-1"}}},
       {},
       {"docker exec -u 0 kiv-resultbroker-1 /usr/bin/update-ca-trust"},
       false,
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Configure is not called, since the containers to update come from the query and not from the
    // station's services.
    Station station(StationKind::Tovo, c.engine);
    FakeRunning running{c.running, {}};
    station.global->UseRunningContainersQuery(running.Query());
    // The runner is not passed to the station, yet its calls are what the commands are checked
    // against, so it has to exist while the update runs.
    kiv::testing::FakeProcessRunner runner;
    for (const auto &[names, list] : c.running) {
      for (const std::string &name : list) {
        std::string bare = name[0] == '/' ? name.substr(1) : name;
        // Both tools get an answer for each container, so a container updated with the wrong one
        // shows up as a difference in the recorded calls.
        for (const char *tool : {"/usr/sbin/update-ca-certificates", "/usr/bin/update-ca-trust"}) {
          std::string line = std::string(c.engine) + " exec -u 0 " + bare + " " + tool;
          auto failing = c.failing.find(line);
          // A command listed as failing returns its status, the others 0. In the kiv-fpm-1 row,
          // status 2 and the output "out of kiv-fpm-1" together make up the expected error text.
          runner.Answer(line, failing == c.failing.end() ? 0 : failing->second, "out of " + bare);
        }
      }
    }
    EXPECT_EQ(station.global->RunUpdateContainerCaCerts(), c.ok) << CapturedText();
    // Both filters are asked in this order in each row, even when the first listing fails.
    EXPECT_EQ(running.asked, (Names{kDebianFilter, kRockyFilter}));
    EXPECT_EQ(runner.calls, c.commands);
    for (const std::string &error : c.errors) {
      EXPECT_TRUE(Logged("ERROR", error)) << CapturedText();
    }
    for (const std::string &command : c.commands) {
      bool rocky = command.ends_with("update-ca-trust");
      // Cuts the container name out of the command. In "docker exec -u 0 kiv-fpm-1
      // /usr/sbin/update-ca-certificates" the " 0 " starts at index 14, so the text from 17 on is
      // kept and then cut at its first space, leaving kiv-fpm-1.
      std::string container = command.substr(command.find(" 0 ") + 3);
      container = container.substr(0, container.find(' '));
      // The container that fails is among the commands too, so this line is expected for it as
      // well.
      EXPECT_TRUE(Logged("INFO", std::string("updating local CA certificates in ") +
                                     (rocky ? "rocky" : "debian") + " container " + container))
          << container;
    }
  }
}

TEST(HostAdditionsTest, CaUpdateCountsAndSkipsPublicStations) {
  {
    Station station(StationKind::Tovo);
    FakeRunning running{{{kDebianFilter, {"/a", "/b"}}, {kRockyFilter, {"/c"}}}, {}};
    station.global->UseRunningContainersQuery(running.Query());
    kiv::testing::FakeProcessRunner runner;
    // The result is left unchecked because the runner was given no answers; only the logged count
    // matters, two names under the Debian filter and one under the Rocky filter.
    station.global->RunUpdateContainerCaCerts();
    EXPECT_TRUE(
        Logged("DEBUG", "running 2 debian and 1 rocky containers with mounted custom CA files"));
  }
  {
    Station station(StationKind::Public);
    FakeRunning running{{{kDebianFilter, {"/a"}}, {kRockyFilter, {"/c"}}}, {}};
    station.global->UseRunningContainersQuery(running.Query());
    kiv::testing::FakeProcessRunner runner;
    // Skipping counts as success. The query has containers to report, so the empty lists below
    // show that the station's kind alone stops the update.
    EXPECT_TRUE(station.global->RunUpdateContainerCaCerts());
    EXPECT_TRUE(running.asked.empty());
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_TRUE(Logged("DEBUG", "not updating custom CAs for public stations"));
  }
  {
    // Nobody handed the engine's query in: the update cannot know what runs.
    Station station(StationKind::Tovo);
    kiv::testing::FakeProcessRunner runner;
    // Unlike the public station, a missing query is a failure, and it is reported before any
    // command runs.
    EXPECT_FALSE(station.global->RunUpdateContainerCaCerts());
    EXPECT_TRUE(runner.calls.empty());
    EXPECT_TRUE(Logged("ERROR", "cannot get list of containers: no container engine"));
  }
}

} // namespace
} // namespace kiv::compose::testing
