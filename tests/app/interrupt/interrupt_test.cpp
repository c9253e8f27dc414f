#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/engine/context.h"
#include "app/interrupt/interrupt.h"
#include "support/temp_dir.h"

namespace kiv::interrupt {
namespace {

// The handlers stay for the rest of a process, so each case runs in a child of its own.
class InterruptDeathTest : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The first signal is remembered and reported once, outside the handler; the process lives on.
void firstSignalIsReported(int signo) {
  std::mutex m;
  std::condition_variable cv;
  int reported = 0;
  if (!Install([&](int s) {
        std::lock_guard lock(m);
        reported = s;
        cv.notify_all();
      })) {
    ::_exit(2);
  }
  ::kill(::getpid(), signo);
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return reported != 0; });
  ::_exit(reported == signo && Received() == signo ? 0 : 1);
}

TEST_F(InterruptDeathTest, FirstSignalIsReportedAndTheRunGoesOn) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(SignalName(signo));
    EXPECT_EXIT(firstSignalIsReported(signo), ::testing::ExitedWithCode(0), "");
  }
}

// A run that ends because of the signal may get there before the watching thread is scheduled:
// it reports the signal itself, and the report is made once whoever comes first.
void runEndingFirstReportsOnce() {
  std::atomic<int> reports{0};
  std::atomic<int> last{0};
  if (!Install([&](int s) {
        ++reports;
        last = s;
      })) {
    ::_exit(2);
  }
  Report(); // before any signal: nothing to report
  if (reports != 0) {
    ::_exit(3);
  }
  ::kill(::getpid(), SIGTERM);
  Report();
  Report();
  ::_exit(reports == 1 && last == SIGTERM ? 0 : 1);
}

TEST_F(InterruptDeathTest, RunEndingFirstReportsTheSignalOnce) {
  EXPECT_EXIT(runEndingFirstReportsOnce(), ::testing::ExitedWithCode(0), "");
}

// The operator insists: a second signal ends the process at once, with 128 + its number, and
// takes a tracked child's whole group with it.
void secondSignalEndsAtOnce(int first, int second) {
  if (!Install([](int) {})) {
    ::_exit(2);
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  ::setpgid(child, child);
  Track(child);
  ::kill(::getpid(), first);
  ::kill(::getpid(), second);
  // Not reached: the second signal ended the process.
  ::_exit(3);
}

TEST_F(InterruptDeathTest, SecondSignalEndsAtOnceWithItsNumber) {
  EXPECT_EXIT(secondSignalEndsAtOnce(SIGINT, SIGINT), ::testing::ExitedWithCode(128 + SIGINT), "");
  EXPECT_EXIT(secondSignalEndsAtOnce(SIGHUP, SIGTERM), ::testing::ExitedWithCode(128 + SIGTERM),
              "");
}

// What the first signal's cleanup had no time for goes with the second: a part file and a
// scratch directory with files and a directory below it; a released path stays.
void secondSignalRemovesTheRunsOwnPaths(const std::string &dir) {
  if (!Install([](int) {}) || !RemoveOnHardExit(dir + "/archive.tar.part1") ||
      !RemoveOnHardExit(dir + "/scratch") || !RemoveOnHardExit(dir + "/published.tar")) {
    ::_exit(2);
  }
  Release(dir + "/published.tar");
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGTERM);
  ::_exit(3);
}

TEST_F(InterruptDeathTest, SecondSignalRemovesTheRunsOwnPaths) {
  // Forked, not run again: the child must see the directory this process made.
  GTEST_FLAG_SET(death_test_style, "fast");
  kiv::testing::TempDir dir;
  kiv::testing::WriteFile(dir / "archive.tar.part1", "half an archive");
  std::filesystem::create_directories(dir / "scratch/krb/deep");
  kiv::testing::WriteFile(dir / "scratch/front.key", "secret");
  for (int i = 0; i < 200; ++i) { // more entries than one read of the directory gives
    kiv::testing::WriteFile(dir / "scratch/krb/deep" / ("ticket-" + std::to_string(i)), "x");
  }
  kiv::testing::WriteFile(dir / "published.tar", "whole");
  EXPECT_EXIT(secondSignalRemovesTheRunsOwnPaths(dir.path().string()),
              ::testing::ExitedWithCode(128 + SIGTERM), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "archive.tar.part1"));
  EXPECT_FALSE(std::filesystem::exists(dir / "scratch"));
  EXPECT_TRUE(std::filesystem::exists(dir / "published.tar"));
}

TEST(InterruptTest, NamesTheSignalsOperatorsSend) {
  EXPECT_EQ(SignalName(SIGINT), "SIGINT");
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(SignalName(SIGHUP), "SIGHUP");
}

// Only the contexts of steps that may be cut end with the run's interrupt; the engine restart
// with its rollback and the other unbounded steps run on.
TEST(InterruptTest, OnlyInterruptibleContextsEnd) {
  auto until = engine::Context::UntilInterrupted();
  auto bounded = engine::Context::WithTimeoutOrInterrupt(std::chrono::minutes(20));
  auto background = engine::Context::Background();
  auto timeout = engine::Context::WithTimeout(std::chrono::minutes(20));
  EXPECT_FALSE(until.Done());
  EXPECT_FALSE(bounded.Done());
  SimulateForTests(SIGTERM);
  EXPECT_TRUE(until.Done());
  EXPECT_TRUE(bounded.Done());
  EXPECT_EQ(bounded.Remaining(), std::chrono::milliseconds(0));
  EXPECT_STREQ(until.Reason(), "interrupted");
  EXPECT_FALSE(background.Done());
  EXPECT_FALSE(timeout.Done());
  EXPECT_STREQ(timeout.Reason(), "context deadline exceeded");
  SimulateForTests(0);
}

} // namespace
} // namespace kiv::interrupt
