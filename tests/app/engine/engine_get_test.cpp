#include "app/engine/engine_get.h"

#include <gtest/gtest.h>

#include "fake_backend.h"
#include "support/capture_logger.h"

namespace kiv::engine {
namespace {

using kiv::testing::Logged;

TEST(ChooseBackendTest, RejectsMissingAndUnknownEngines) {
  struct Case {
    const char *engine;
    const char *error;
  };
  const Case cases[] = {
      {"", "missing engine. Use -e to select engine"},
      {"Docker", "unsupported engine: Docker"},
      {"containerd", "unsupported engine: containerd"},
  };
  for (const auto &c : cases) {
    kiv::testing::InstallCapturingLogger();
    config::Configuration cfg;
    cfg.type.engine = c.engine;
    BackendSlots slots;
    Engine facade(cfg, nullptr, nullptr);
    EXPECT_FALSE(ChooseBackend(facade, cfg, slots));
    EXPECT_TRUE(Logged("ERROR", c.error)) << c.engine;
  }
}

TEST(ChooseBackendTest, LoadsABackendOnceAndRetriesAfterAFailure) {
  kiv::testing::InstallCapturingLogger();
  config::Configuration cfg;
  cfg.type.engine = "docker";
  int loads = 0;
  bool loadable = false;
  BackendSlots slots;
  slots.loadDocker = [&](const config::Configuration &) -> std::unique_ptr<EngineInterface> {
    ++loads;
    return loadable ? std::make_unique<testing::FakeBackend>() : nullptr;
  };
  Engine facade(cfg, nullptr, nullptr);
  EXPECT_TRUE(ChooseBackend(facade, cfg, slots));
  EXPECT_EQ(facade.Backend(), nullptr);
  EXPECT_FALSE(facade.Check());

  loadable = true;
  EXPECT_TRUE(ChooseBackend(facade, cfg, slots));
  ASSERT_NE(facade.Backend(), nullptr);
  EXPECT_TRUE(facade.Check());
  EXPECT_TRUE(ChooseBackend(facade, cfg, slots));
  EXPECT_EQ(loads, 2);
}

} // namespace
} // namespace kiv::engine
