#include "app/compose/collection.h"

#include <gtest/gtest.h>

#include "support/capture_logger.h"

namespace kiv::compose {
namespace {

std::unique_ptr<Service> WithEnv(const std::string &name, const std::string &env) {
  auto source = std::make_shared<FixedConfigSource>(Value(Mapping()));
  auto service = std::make_unique<Service>(name, source);
  service->UseTemplateFiles(
      std::make_shared<MapTemplateFiles>(std::map<std::string, std::string, std::less<>>{
          {"templates/values_" + name, name + ":\n  k: 1\n"}, {"templates/env_" + name, env}}));
  return service;
}

TEST(CollectionTest, EnvBlocksAreTrimmedAndSeparatedByOneBlankLine) {
  kiv::testing::InstallCapturingLogger();
  Collection pool;
  pool.Add(WithEnv("a", "\n\t# A\r\nX=1\n\n\n"));
  pool.Add(WithEnv("b", "\n\n"));
  pool.Add(WithEnv("c", ""));
  pool.Add(WithEnv("d", "  Y={{ .d.k }}  \n\nZ=3\t\n"));
  // blanks survive at the edges of a block, blank lines inside a block stay
  EXPECT_EQ(pool.CombineEnv(), "# A\r\nX=1\n\n  Y=1  \n\nZ=3");
}

TEST(CollectionTest, AddingTheSameNameReplacesAndRemovalReports) {
  kiv::testing::InstallCapturingLogger();
  Collection pool;
  pool.Add(WithEnv("a", "OLD=1"));
  pool.Add(WithEnv("b", "B=1"));
  pool.Add(WithEnv("a", "NEW=1"));
  EXPECT_EQ(pool.SortedNames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pool.CombineEnv(), "NEW=1\n\nB=1");
  EXPECT_TRUE(pool.Remove("a"));
  EXPECT_FALSE(pool.Remove("a"));
  EXPECT_EQ(pool.Find("a"), nullptr);
  EXPECT_NE(pool.Find("b"), nullptr);
}

TEST(CollectionTest, FailedComponentGivesANullService) {
  kiv::testing::InstallCapturingLogger();
  Collection pool;
  pool.Add(WithEnv("a", "")); // no compose template carried for it
  Mapping services = pool.CombineServices();
  ASSERT_NE(services.Find("a"), nullptr);
  EXPECT_TRUE(services.Find("a")->IsNull());
  EXPECT_TRUE(pool.Find("a")->ErrorDetected());
}

} // namespace
} // namespace kiv::compose
