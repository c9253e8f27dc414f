#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/config/set_values.h"
#include "support/temp_dir.h"

namespace kiv::config {
namespace {

namespace fs = std::filesystem;

// The values reach the installer through a root-only file instead of its command line.
TEST(SetFileTest, RootOnlyFileGivesOneValueALine) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "changing owners needs root";
  }
  kiv::testing::TempDir dir;
  const fs::path file = dir / "values";
  struct Case {
    const char *what;
    std::function<void()> make;
    std::vector<std::string> values;
    std::string why; // empty when read
  };
  const std::string path = file.string();
  auto write = [&](const std::string &text, mode_t mode) {
    kiv::testing::WriteFile(file, text);
    ::chmod(file.c_str(), mode);
  };
  const Case cases[] = {
      {"root's, 0600",
       [&] { write("a.b=1\r\n\nproxy.password=p=w,x\n", 0600); },
       {"a.b=1", "proxy.password=p=w,x"},
       ""},
      {"empty", [&] { write("", 0600); }, {}, ""},
      {"readable by the group",
       [&] { write("a=1\n", 0640); },
       {},
       path + ": group or others may read it (want mode 0600)"},
      {"another user's",
       [&] {
         write("a=1\n", 0600);
         ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
       },
       {},
       path + ": owned by another user (uid 4242)"},
      {"a link to a root-only file",
       [&] {
         kiv::testing::WriteFile(dir / "real", "a=1\n");
         ::chmod((dir / "real").c_str(), 0600);
         fs::create_symlink(dir / "real", file);
       },
       {},
       path + ": a link"},
      {"missing", [] {}, {}, path + ": No such file or directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    fs::remove(dir / "real");
    c.make();
    std::vector<std::string> values;
    std::string why;
    EXPECT_EQ(ReadSetFile(path, &values, &why), c.why.empty());
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(values, c.values);
  }
}

} // namespace
} // namespace kiv::config
