#include "cmd/entry.h"

#include <gtest/gtest.h>

namespace kiv::cmd {
namespace {

TEST(EntryTest, RunsThatChangeNothingAreKnownFromTheirArguments) {
  struct Case {
    std::vector<std::string> args;
    bool readOnly;
  };
  const Case cases[] = {
      {{"status"}, true},
      {{"--verbose", "status", "--textfile", "/x.prom"}, true},
      {{"update", "--check"}, true},
      {{"update", "--check=true", "--json"}, true},
      {{"install", "--render-only", "/tmp/r"}, true},
      {{"install", "--render-only=/tmp/r"}, true},
      {{"update"}, false},
      {{"update", "--check=false"}, false},
      {{"uninstall", "--purge"}, false},
      // "status" as a value, not as the command.
      {{"install", "--set", "status"}, false},
      {{}, false},
  };
  for (const auto &c : cases) {
    std::string shown;
    for (const auto &a : c.args) {
      shown += a + " ";
    }
    SCOPED_TRACE(shown);
    EXPECT_EQ(ChangesNothing(c.args), c.readOnly);
  }
}

} // namespace
} // namespace kiv::cmd
