#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/host/paths.h"

namespace kiv::host {
namespace {

// The names below a directory that root walks one at a time: none may climb above the start,
// whatever the text, or a write meant below it lands elsewhere.
TEST(PathsTest, NamesStayBelowTheirStart) {
  struct Case {
    std::string path;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a/b/c", {"a", "b", "c"}},
      {"/var/www/assets", {"var", "www", "assets"}},
      {"a//b/./c/", {"a", "b", "c"}},
      {"a/b/../c", {"a", "c"}},
      {"../../etc/shadow", {"etc", "shadow"}},
      {"a/../../b", {"b"}},
      {"", {}},
      {"/", {}},
      {"..", {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(PathNames(c.path), c.want) << c.path;
  }
}

TEST(PathsTest, CleanAndJoin) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {CleanPath(""), "."},
      {CleanPath("/../x"), "/x"},
      {CleanPath("../x/./y//"), "../x/y"},
      {CleanPath("a/.."), "."},
      {JoinPath("/opt/kiv", "/var/log"), "/opt/kiv/var/log"},
      {JoinPath("", "x"), "x"},
      {JoinPath("", ""), ""},
      {JoinPath("/opt/kiv", "identity", "ca.pem"), "/opt/kiv/identity/ca.pem"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

} // namespace
} // namespace kiv::host
