/*
 * Checks how station reports are built from the engines' REST answers, with FakeApi in place of a
 * daemon. The first test calls ReadStationContainers directly: it sends a listing request, then
 * fetches one page per container for the health and the restart count. The second goes through the
 * Docker and Podman backends, whose DescribeStation asks for the version first and then reads the
 * containers. Failures show in the report's ok flag, and in the first test also in the logged
 * error.
 */
#include "app/engine/station_report.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/engine/docker/backend.h"
#include "app/engine/podman/backend.h"
#include "app/engine/rest/fake_api.h"
#include "fake_runner.h"
#include "support/capture_logger.h"

namespace kiv::engine {
namespace {

using testing::FakeApi;

// One container as a single comparable line.
std::string Line(const ContainerReport &c) {
  // Empty fields stay visible as "health= ", so a comparison of lines also proves that nothing was
  // filled in for a missing value.
  return c.name + " component=" + c.component + " image=" + c.image + " state=" + c.state +
         " health=" + c.health + " restarts=" + std::to_string(c.restarts);
}

std::vector<std::string> Lines(const StationReport &r) {
  std::vector<std::string> out;
  for (const auto &c : r.containers) {
    out.push_back(Line(c));
  }
  return out;
}

struct ReportCase {
  const char *name;
  ApiResponse listing;
  // Keyed by the bare container id; the test builds the request path around it.
  std::map<std::string, ApiResponse> pages; // container id -> its page
  bool ok;
  std::vector<std::string> containers;
  const char *error; // logged error, "" when none
};

// Listing entries as each engine writes them: Docker names are paths ("/kiv-redis-1"), libpod's
// are bare; both carry the compose labels.
const char *kDockerListing = R"([
  {"Id":"d1","Names":["/kiv-redis-1"],"Image":"127.0.0.2/kiv/redis:7","State":"running",
   "Labels":{"norvane.kiv.component":"redis","norvane.kiv.part-of":"kiv-checkpoint"}},
  {"Id":"d2","Names":["/kiv-api-1","/alias"],"Image":"127.0.0.2/kiv/api:3","State":"exited",
   "Labels":{"norvane.kiv.component":"api"}}])";
// DescribeStationTest uses this listing for both engines and answers the page of p1 itself, so a
// new id here must be changed there too.
const char *kLibpodListing = R"([
  {"Id":"p1","Names":["kiv-redis-1"],"Image":"127.0.0.2/kiv/redis:7","State":"running",
   "Labels":{"norvane.kiv.component":"redis"}}])";

// The first name counts, without Docker's leading slash: "/kiv-api-1","/alias" becomes kiv-api-1.
// In the odd-members case the entry 7 is skipped, the id x9 serves as name, the state comes from
// the listing because the page has none, and the restart count "3" is a string and so reads as 0.
// When one page fails, ok turns false and that container is left out, but those already read stay
// in the report.
TEST(ReadStationContainersTest, ReadsEachEnginesListingAndPages) {
  const std::vector<ReportCase> cases = {
      {"docker: health and restart count from each page",
       FakeApi::Ok(kDockerListing),
       {{"d1",
         FakeApi::Ok(
             R"({"RestartCount":2,"State":{"Status":"running","Health":{"Status":"healthy"}}})")},
        {"d2", FakeApi::Ok(R"({"RestartCount":0,"State":{"Status":"exited"}})")}},
       true,
       {"kiv-redis-1 component=redis image=127.0.0.2/kiv/redis:7 state=running health=healthy "
        "restarts=2",
        "kiv-api-1 component=api image=127.0.0.2/kiv/api:3 state=exited health= restarts=0"},
       ""},
      {"libpod 5: bare names, lower-case members",
       FakeApi::Ok(kLibpodListing),
       {{"p1",
         FakeApi::Ok(
             R"({"restartCount":1,"state":{"status":"running","health":{"status":"unhealthy"}}})")}},
       true,
       {"kiv-redis-1 component=redis image=127.0.0.2/kiv/redis:7 state=running health=unhealthy "
        "restarts=1"},
       ""},
      {"libpod before 5: the health is called Healthcheck",
       FakeApi::Ok(kLibpodListing),
       {{"p1",
         FakeApi::Ok(
             R"({"RestartCount":0,"State":{"Status":"running","Healthcheck":{"Status":"starting"}}})")}},
       true,
       {"kiv-redis-1 component=redis image=127.0.0.2/kiv/redis:7 state=running health=starting "
        "restarts=0"},
       ""},
      {"no name, no labels, odd members: the id names it, nothing else is made up",
       FakeApi::Ok(R"([{"Id":"x9","State":"created"}, 7])"),
       {{"x9", FakeApi::Ok(R"({"RestartCount":"3","State":{"Health":{"Status":""}}})")}},
       true,
       {"x9 component= image= state=created health= restarts=0"},
       ""},
      {"no container", FakeApi::Ok("[]"), {}, true, {}, ""},
      {"listing refused",
       FakeApi::Fail(500, "Error response from daemon: boom"),
       {},
       false,
       {},
       "cannot get list of containers: Error response from daemon: boom"},
      {"listing not JSON",
       FakeApi::Ok("<html>proxy error</html>"),
       {},
       false,
       {},
       "cannot get list of containers: cannot read the engine's answer"},
      {"listing not a list",
       FakeApi::Ok(R"({"message":"page not found"})"),
       {},
       false,
       {},
       "cannot get list of containers: unexpected answer"},
      {"one page refused",
       FakeApi::Ok(kDockerListing),
       {{"d1", FakeApi::Ok(R"({"RestartCount":0,"State":{"Status":"running"}})")},
        {"d2", FakeApi::Fail(404, "No such container: d2")}},
       false,
       {"kiv-redis-1 component=redis image=127.0.0.2/kiv/redis:7 state=running health= restarts=0"},
       "cannot inspect container kiv-api-1: No such container: d2"},
      {"page not JSON",
       FakeApi::Ok(kLibpodListing),
       {{"p1", FakeApi::Ok("garbage")}},
       false,
       {},
       "cannot inspect container kiv-redis-1: cannot read the engine's answer"},
      {"page not an object",
       FakeApi::Ok(kLibpodListing),
       {{"p1", FakeApi::Ok("[]")}},
       false,
       {},
       "cannot inspect container kiv-redis-1: unexpected answer"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::InstallCapturingLogger();
    FakeApi api;
    api.answers["GET /containers/json"] = c.listing;
    // A request without a prepared answer gets an empty success from FakeApi, not a 404, so a
    // refused page has to be listed explicitly as a Fail.
    for (const auto &[id, page] : c.pages) {
      api.answers["GET /containers/" + id + "/json"] = page;
    }
    ApiRequest listing;
    listing.path = "/containers/json";
    listing.query = {{"all", "1"}};
    auto report = ReadStationContainers(api, Context::Background(), listing, {{"engine", "27.1"}});

    EXPECT_EQ(report.ok, c.ok);
    EXPECT_EQ(Lines(report), c.containers);
    // The versions are handed in by the caller and must come back unchanged, even when the listing
    // itself fails.
    EXPECT_EQ(report.versions,
              (std::vector<std::pair<std::string, std::string>>{{"engine", "27.1"}}));
    ASSERT_FALSE(api.requests.empty());
    EXPECT_EQ(api.requests[0].path, "/containers/json");
    // The listing request belongs to the caller, and its query must reach the engine as given;
    // this is what lets each backend use its own filters.
    EXPECT_EQ(api.requests[0].query, listing.query);
    // An empty error is a check of its own: nothing may have been logged as ERROR.
    if (*c.error) {
      EXPECT_TRUE(kiv::testing::Logged("ERROR", c.error)) << kiv::testing::CapturedText();
    } else {
      EXPECT_EQ(kiv::testing::CapturedText().find("ERROR"), std::string::npos)
          << kiv::testing::CapturedText();
    }
  }
}

// Each engine lists every station container, stopped ones too, and names its own versions.
TEST(DescribeStationTest, EachEngineListsTheWholeStationWithItsVersions) {
  // One engine, its answer to GET /version, the value it sends to list stopped containers too, and
  // the versions expected. Docker's answer holds no API version, and the expected 1.41 equals the
  // one FakeApi reports for the client. For Podman the expected value is 5.4.2, as in the
  // component's details, and not the 1.41 at the top level. The engine's own component is not
  // repeated in the list, while containerd is.
  struct EngineCase {
    const char *name;
    std::function<std::unique_ptr<EngineInterface>(config::Configuration &,
                                                   std::shared_ptr<FakeApi>)>
        make;
    const char *version;
    const char *all;
    std::vector<std::pair<std::string, std::string>> versions;
  };
  // The make functions below hold this by reference, so it must outlive the cases.
  auto accept = [](const std::string &, const std::string &, const std::string &) { return true; };
  const std::vector<EngineCase> cases = {
      {"docker",
       [&](config::Configuration &cfg, std::shared_ptr<FakeApi> api) {
         return std::make_unique<Docker>(cfg, api, accept);
       },
       R"({"Version":"27.1.1","Components":[{"Name":"Engine","Version":"27.1.1"},
          {"Name":"containerd","Version":"1.7.19"}]})",
       "1",
       {{"engine", "27.1.1"}, {"api", "1.41"}, {"containerd", "1.7.19"}}},
      {"podman",
       [&](config::Configuration &cfg, std::shared_ptr<FakeApi> api) {
         return std::make_unique<Podman>(cfg, api, accept, 4);
       },
       R"({"Version":"5.4.2","ApiVersion":"1.41","Components":[{"Name":"Podman Engine",
          "Version":"5.4.2","Details":{"APIVersion":"5.4.2"}}]})",
       "true",
       {{"engine", "5.4.2"}, {"api", "5.4.2"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::InstallCapturingLogger();
    testing::ScopedRunner scoped;
    config::Configuration cfg;
    // Shared with the engine, so that the test can change the answers and read the requests after
    // the engine is built.
    auto api = std::make_shared<FakeApi>();
    api->answers["GET /version"] = FakeApi::Ok(c.version);
    api->answers["GET /containers/json"] = FakeApi::Ok(kLibpodListing);
    api->answers["GET /containers/p1/json"] = FakeApi::Ok(R"({"State":{"Status":"running"}})");
    auto engine = c.make(cfg, api);

    auto report = engine->DescribeStation(Context::Background());
    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.versions, c.versions);
    EXPECT_EQ(report.containers.size(), 1u);
    ASSERT_GE(api->requests.size(), 2u);
    // Request 0 asked for the version and request 1 is the listing; the checks below depend on
    // that order.
    EXPECT_EQ(api->requests[1].path, "/containers/json");
    EXPECT_EQ(api->Query(1, "all"), c.all);
    // The part-of label picks out the station, so containers of other programs on the same engine
    // stay out of the report.
    EXPECT_NE(api->Query(1, "filters").find("norvane.kiv.part-of=kiv-checkpoint"),
              std::string::npos);

    // An engine that does not answer gives no report at all.
    api->answers["GET /version"] = FakeApi::Fail(500, "down");
    // Cleared so that the count below covers the second call alone. One request means that the
    // version was asked for again, not remembered, and that the listing was not tried after it
    // failed.
    api->requests.clear();
    report = engine->DescribeStation(Context::Background());
    EXPECT_FALSE(report.ok);
    EXPECT_TRUE(report.containers.empty());
    EXPECT_EQ(api->requests.size(), 1u);
  }
}

} // namespace
} // namespace kiv::engine
