/*
 * Feeds pull progress to PullStreamReader in small pieces and checks that Finish returns the first
 * error, or no value when the stream holds none.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/engine/rest/pull_stream.h"

namespace kiv::engine {
namespace {

TEST(PullStreamTest, KeepsTheFirstErrorAcrossPieces) {
  struct Case {
    const char *name;
    std::string stream;
    size_t piece;
    std::optional<std::string> want;
  };
  // Pieces cut through keys and strings, so the reader must keep its place between calls. The
  // brace and the escaped quote inside the first status are text, not structure.
  const Case cases[] = {
      {"progress only", "{\"status\":\"a {\\\"}\"}\r\n{\"status\":\"done\"}\r\n", 3, std::nullopt},
      {"error detail only", "{\"errorDetail\":{\"message\":\"no space\"}}", 5, "no space"},
      {"first of two", "{\"error\":\"one\"}{\"error\":\"two\"}", 1, "one"},
      {"cut in the middle", "{\"status\":\"Downloading\",\"progressDetail\":{", 4,
       "the pull progress ended in the middle of a message"},
      {"empty", "", 1, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PullStreamReader reader;
    for (size_t i = 0; i < c.stream.size(); i += c.piece) {
      reader.Feed(std::string_view(c.stream).substr(i, c.piece));
    }
    EXPECT_EQ(reader.Finish(), c.want);
  }
}

} // namespace
} // namespace kiv::engine
