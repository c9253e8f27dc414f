#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/host/process_runner.h"
#include "app/interrupt/interrupt.h"

namespace kiv::host {
namespace {

ProcessRequest Shell(const std::string &script) {
  ProcessRequest r;
  r.argv = {"sh", "-c", script};
  r.deadline = std::chrono::seconds(5);
  return r;
}

// Killed: gone, or a zombie its new parent has not reaped yet. The kernel finishes a killed
// process on its own time, so its state is read until it settles.
bool StillRuns(const std::string &pid) {
  auto alive = [&pid] {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string id, name, state;
    return static_cast<bool>(stat >> id >> name >> state) && state != "Z" && state != "X";
  };
  for (int i = 0; i < 1000 && alive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return alive();
}

// How a child ended is told apart, and its output up to then is kept whichever way it ended.
TEST(ProcessRunnerTest, HowARunEnds) {
  struct Case {
    const char *what;
    std::string script;
    std::chrono::milliseconds deadline;
    bool ok, timedOut;
    int exitStatus;
    std::string output, errorOutput, error;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"status 0", "echo out; echo err >&2", milliseconds(0), true, false, 0, "out\n", "err\n", ""},
      {"another status", "echo out; exit 3", milliseconds(0), false, false, 3, "out\n", "",
       "exit status 3"},
      {"a signal", "echo out; kill -TERM $$", milliseconds(0), false, false, -1, "out\n", "",
       "signal: Terminated"},
      {"the deadline", "echo out; sleep 300", milliseconds(200), false, true, -1, "out\n", "",
       "deadline exceeded"},
  };
  for (const auto &c : cases) {
    ProcessRequest request = Shell(c.script);
    request.deadline = c.deadline;
    ProcessResult r = SystemProcessRunner().Run(request);
    EXPECT_TRUE(r.started) << c.what;
    EXPECT_EQ(r.Ok(), c.ok) << c.what;
    EXPECT_EQ(r.timedOut, c.timedOut) << c.what;
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.what;
    EXPECT_EQ(r.output, c.output) << c.what;
    EXPECT_EQ(r.errorOutput, c.errorOutput) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
}

// The deadline ends the whole process group, not only the child: what it started in the
// background would otherwise outlive the run.
TEST(ProcessRunnerTest, DeadlineEndsTheChildsGroup) {
  ProcessRequest request = Shell("sleep 300 & echo $!; wait");
  request.deadline = std::chrono::milliseconds(300);
  ProcessResult r = SystemProcessRunner().Run(request);
  EXPECT_TRUE(r.timedOut);
  std::string grandchild = r.output.substr(0, r.output.find('\n'));
  ASSERT_FALSE(grandchild.empty());
  EXPECT_FALSE(StillRuns(grandchild)) << "the grandchild " << grandchild << " still runs";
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

// An interrupt of the run ends a child that may be ended as its deadline does: with its whole
// process group, whatever the child started. A child started after the interrupt never starts.
TEST(ProcessRunnerTest, InterruptEndsTheChildAndItsGroup) {
  char dir[] = "/tmp/kiv-interrupt-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string ready = std::string(dir) + "/ready";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);

  ProcessRequest request;
  request.argv = {"sh", "-c", "sleep 300 & echo $! > " + ready + "; wait"};
  request.endsOnInterrupt = true;
  std::string grandchild;
  std::thread interrupter([&] {
    std::ifstream in(ready);
    std::getline(in, grandchild);
    interrupt::SimulateForTests(SIGINT);
  });
  ProcessResult r = SystemProcessRunner().Run(request);
  interrupter.join();
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.interrupted);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.error, "interrupted");
  EXPECT_FALSE(StillRuns(grandchild)) << "the grandchild " << grandchild << " still runs";

  ProcessRequest after;
  after.argv = {"sh", "-c", "echo started"};
  after.endsOnInterrupt = true;
  ProcessResult late = SystemProcessRunner().Run(after);
  EXPECT_FALSE(late.started);
  EXPECT_TRUE(late.interrupted);
  // Children that must not be cut run to their end.
  after.endsOnInterrupt = false;
  EXPECT_TRUE(SystemProcessRunner().Run(after).Ok());
  interrupt::SimulateForTests(0);
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace kiv::host
