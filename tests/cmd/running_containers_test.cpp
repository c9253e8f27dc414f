/*
 * Asks an engine facade over a fake backend for the running containers with a given label, using
 * the query that EngineRunningContainers returns. The rows separate an empty list, which is a
 * valid answer, from no list at all, which stands for a failed listing or a facade without a
 * backend.
 */
#include "cmd/running_containers.h"

#include <gtest/gtest.h>

#include "app/engine/engine.h"
#include "app/engine/fake_backend.h"
#include "support/capture_logger.h"

namespace kiv::cmd {
namespace {

using Names = std::vector<std::string>;

TEST(RunningContainersTest, AnsweredByTheFacadeWithTheLabelFilter) {
  struct Case {
    const char *what;
    bool backend;
    engine::NameList listed;
    std::optional<Names> want;
    const char *error;
  };
  const Case cases[] = {
      {"names as the engine lists them",
       true,
       {{"/kiv-fpm-1", "/kiv-tools"}, true},
       Names{"/kiv-fpm-1", "/kiv-tools"},
       nullptr},
      {"none running", true, {{}, true}, Names{}, nullptr},
      {"a failed listing is no list", true, {{}, false}, std::nullopt, nullptr},
      {"a facade without backend",
       false,
       {{}, true},
       std::nullopt,
       "cannot get list of containers: no container engine"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kiv::testing::InstallCapturingLogger();
    config::Configuration cfg;
    engine::testing::FakeBackend backend;
    // The fake is given its answer before the query runs. In the first row the names must come
    // back with their leading slash.
    backend.running = {c.listed};
    engine::Engine facade(cfg, c.backend ? &backend : nullptr, nullptr);
    auto query = EngineRunningContainers(&facade);
    EXPECT_EQ(query("norvane.kiv.run-update-ca-certs=true"), c.want);
    // The recorded call proves that the label reached the backend as the filter.
    if (c.backend) {
      EXPECT_TRUE(backend.Called("GetContainers running norvane.kiv.run-update-ca-certs=true"));
    }
    if (c.error != nullptr) {
      EXPECT_TRUE(kiv::testing::Logged("ERROR", c.error)) << kiv::testing::CapturedText();
    }
  }
}

} // namespace
} // namespace kiv::cmd
