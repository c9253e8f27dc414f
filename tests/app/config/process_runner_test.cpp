#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/config/process_runner.h"

namespace kiv::config {
namespace {

ProcessRequest Shell(const std::string &script) {
  ProcessRequest r;
  r.argv = {"sh", "-c", script};
  r.deadline = std::chrono::seconds(5);
  return r;
}

// Each of two children waits on a FIFO the other one opens: they can only finish when they run
// at the same time. Run one after another, the first would wait until its deadline.
TEST(ProcessRunnerTest, RunAllRunsTheRequestsAtTheSameTime) {
  char dir[] = "/tmp/kiv-runall-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string a = std::string(dir) + "/a";
  const std::string b = std::string(dir) + "/b";
  ASSERT_EQ(::mkfifo(a.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(b.c_str(), 0600), 0);

  auto results = SystemProcessRunner().RunAll({
      Shell("read x < " + a + "; echo first $x > " + b),
      Shell("echo one > " + a + "; read y < " + b + "; echo second got $y"),
  });

  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].Ok()) << results[0].error;
  EXPECT_TRUE(results[1].Ok()) << results[1].error;
  EXPECT_EQ(results[1].output, "second got first one\n");
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  ::rmdir(dir);
}

TEST(ProcessRunnerTest, RunAllAnswersInTheOrderOfTheRequests) {
  ProcessRequest missing;
  missing.argv = {"kiv-no-such-program", "--version"};
  auto results = SystemProcessRunner().RunAll({
      Shell("sleep 0.2; echo slow"),
      missing,
      Shell("echo quick; exit 3"),
  });
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].Ok());
  EXPECT_EQ(results[0].output, "slow\n");
  EXPECT_FALSE(results[1].started);
  EXPECT_EQ(results[1].error, "exec: \"kiv-no-such-program\": No such file or directory");
  EXPECT_EQ(results[2].exitStatus, 3);
  EXPECT_EQ(results[2].output, "quick\n");
  EXPECT_EQ(results[2].error, "exit status 3");

  EXPECT_TRUE(SystemProcessRunner().RunAll({}).empty());
}

} // namespace
} // namespace kiv::config
