/*
 * Checks how RecordConfigSource turns a configuration record into a tree of values. The source
 * keeps a pointer to the record, so a change made through cfg is seen by the next call to Tree. An
 * unchanged record gives back the same tree, and a changed one gives a new tree while the earlier
 * one keeps its content. The parameterized test takes a tree, changes the record, takes another
 * and compares the two at one path.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/compose/components/config_source.h"

namespace kiv::compose {
namespace {

// Returns null when a key is missing or when the path leads into something that is not a mapping;
// an empty path gives the tree itself. The result points into the tree, which must outlive it.
const Value *At(const Value &tree, const std::vector<std::string> &path) {
  const Value *current = &tree;
  for (const std::string &key : path) {
    const Mapping *map = current->GetMap();
    current = map ? map->Find(key) : nullptr;
    if (current == nullptr) {
      return nullptr;
    }
  }
  return current;
}

TEST(RecordConfigSourceTest, UnchangedRecordKeepsItsTree) {
  config::Configuration cfg;
  RecordConfigSource source(&cfg);
  auto first = source.Tree();
  ASSERT_TRUE(first);
  // The handles are compared, not the contents, so an equal but rebuilt tree would fail here.
  EXPECT_EQ(source.Tree(), first);
}

TEST(RecordConfigSourceTest, NoRecordNoTree) {
  EXPECT_EQ(RecordConfigSource(nullptr).Tree(), nullptr);
}

// The path must exist in the tree both before and after the change, because the test stops on a
// null lookup.
struct ChangeCase {
  const char *name;
  std::function<void(config::Configuration &)> before;
  std::function<void(config::Configuration &)> change;
  std::vector<std::string> path;
  Value want;
};

class RecordChangeTest : public ::testing::TestWithParam<ChangeCase> {};

// Every kind of change reaches the next tree, and a tree handed out before stays as it was.
TEST_P(RecordChangeTest, ChangeGivesANewTreeAndLeavesTheOldOne) {
  const ChangeCase &c = GetParam();
  config::Configuration cfg;
  // The versions sit behind a shared pointer, so the case gets its own copy. Otherwise a change
  // could reach other holders of the same object.
  cfg.docker.versions = std::make_shared<config::EngineVersions>(*cfg.docker.versions);
  c.before(cfg);
  RecordConfigSource source(&cfg);
  auto before = source.Tree();
  ASSERT_TRUE(before);
  const Value *old = At(*before, c.path);
  ASSERT_NE(old, nullptr);
  // The value is copied because old points into the tree. If that tree were changed in place,
  // comparing through the pointer would compare the new value with itself.
  Value oldValue = *old;

  c.change(cfg);
  auto after = source.Tree();
  ASSERT_TRUE(after);
  const Value *now = At(*after, c.path);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(*now, c.want) << Describe(*now);
  EXPECT_EQ(*At(*before, c.path), oldValue);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RecordChangeTest,
    ::testing::Values(
        ChangeCase{"Member",
                   [](config::Configuration &) {},
                   [](config::Configuration &cfg) { cfg.identity.path = "moved"; },
                   {"identity", "path"},
                   Value("moved")},
        // reached through a shared pointer: a copy of the record would share the change
        ChangeCase{"SharedVersions",
                   [](config::Configuration &) {},
                   [](config::Configuration &cfg) { cfg.docker.versions->compose = "9.9"; },
                   {"docker", "versions", "compose"},
                   Value("9.9")},
        // a character moved from one member to the next keeps the members' joined text
        ChangeCase{"TextMovedToTheNextMember",
                   [](config::Configuration &cfg) { cfg.kiv.apiUrl = "ab"; },
                   [](config::Configuration &cfg) {
                     cfg.kiv.apiUrl = "a";
                     cfg.kiv.asyncUrl = "b";
                   },
                   {"kiv", "asyncUrl"},
                   Value("b")},
        ChangeCase{"HostName",
                   [](config::Configuration &) {},
                   [](config::Configuration &cfg) { cfg.osHostName = "renamed"; },
                   {"osHostName"},
                   Value("renamed")},
        ChangeCase{"CpuCount",
                   [](config::Configuration &) {},
                   [](config::Configuration &cfg) { cfg.osNumCpu = 16; },
                   {"osNumCpu"},
                   Value(int64_t{16})}),
    [](const ::testing::TestParamInfo<ChangeCase> &param) {
      // The name becomes part of the test's name, so it must be unique and made of letters, digits
      // or underscores.
      return std::string(param.param.name);
    });

} // namespace
} // namespace kiv::compose
