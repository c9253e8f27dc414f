#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/log/format.h"
#include "app/log/logger.h"
#include "support/temp_dir.h"

namespace kiv::log {
namespace {

struct Console {
  std::ostringstream out;
  std::unique_ptr<Logger> logger;
  explicit Console(bool color = false, bool redraw = true) {
    LoggerOptions o;
    o.ui = &out;
    o.color = color;
    o.redraw = redraw;
    o.capture = true;
    std::string reason;
    logger = Logger::Create(o, &reason);
  }
};

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {Format("plain %d%%"), "plain %d%%"},
      {Format("%s and %s", std::string("a"), "b"), "a and b"},
      {Format("%d:%d", int64_t{1010}, 7u), "1010:7"},
      {Format("%02d.%02d", 3, 12), "03.12"},
      {Format("%v %t", true, false), "true false"},
      {Format("%q", std::string("a\"b")), "\"a\\\"b\""},
      {Format("%T %T %T", 1, std::string(), true), "int string bool"},
      {Format("%v", 3.5), "3.5"},
      {Format("%-4s|", "ab"), "ab  |"},
      {Format("%s"), "%s"},
      {Format("%s %s", "a"), "a %!s(MISSING)"},
      {Format("x", 1), "x%!(EXTRA int=1)"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(LoggerTest, SummaryKeepsFirstErrorElseFirstWarning) {
  struct Step {
    char kind; // w = Warn, e = Error, u = UiError, c = Conclude
    const char *text;
  };
  struct Case {
    std::vector<Step> steps;
    std::string summary;
    bool failed;
  };
  const Case cases[] = {
      {{{'w', "A"}, {'w', "B"}}, "\n \u26a0\ufe0f A\n", false},
      {{{'w', "A"}, {'e', "B"}, {'e', "C"}}, "\n \u2718 B\n", true},
      {{{'u', "U"}}, "", true},
      {{{'u', "U"}, {'w', "W"}}, "\n \u2718 W\n", true},
      // A conclusion is the last word whatever came before or after it, and fails the run.
      {{{'e', "B"}, {'c', "C"}, {'e', "D"}}, "\n \u2718 C\n", true},
      {{{'w', "A"}, {'c', "C"}}, "\n \u2718 C\n", true},
      {{}, "", false},
  };
  for (const auto &c : cases) {
    Console con;
    for (const auto &s : c.steps) {
      if (s.kind == 'w') {
        con.logger->Warn(s.text);
      } else if (s.kind == 'e') {
        con.logger->Error(s.text);
      } else if (s.kind == 'c') {
        con.logger->Conclude(s.text);
      } else {
        con.logger->UiError(s.text);
      }
    }
    std::string before = con.out.str();
    EXPECT_EQ(con.logger->UiLastError(), c.failed);
    EXPECT_EQ(con.out.str().substr(before.size()), c.summary);
    EXPECT_EQ(con.logger->IsSuccess(), !c.failed);
  }
}

TEST(LoggerTest, OpenLineProtocol) {
  Console con;
  con.logger->UiStarting("A");
  con.logger->UiSuccess("B %d", 1);
  con.logger->UiStarting("C");
  con.logger->UiProgress("D%s", "  ");
  EXPECT_TRUE(con.logger->UiFinished(true));
  con.logger->UiStarting("E");
  EXPECT_FALSE(con.logger->UiFinished(false));
  con.logger->UiHeader("H");
  EXPECT_EQ(con.out.str(), " \u2794 A\n \u2713 B 1\n \u2794 C\r \u2794 D  \r \u2713 D  \n"
                           " \u2794 E\r \u2718 E\n\n== H ==\n\n");
  std::vector<std::string> want = {"INFO\t\u2794 A", "INFO\t\u2713 B 1", "INFO\t\u2794 C",
                                   "INFO\t\u2794 D", "INFO\t\u2713 D  ", "INFO\t\u2794 E",
                                   "INFO\t\u2718 E", "INFO\t== H"};
  EXPECT_EQ(con.logger->Captured(), want);
  EXPECT_TRUE(con.logger->IsSuccess()) << "a finished cross does not flag the run";
}

// Where no terminal is (a pipe, a CI log), no line is drawn over: a step's start and its end are
// each a whole line, progress adds a line only when its text changes.
TEST(LoggerTest, PlainConsoleWritesWholeLines) {
  Console con(false, false);
  con.logger->UiStarting("A");
  con.logger->UiSuccess("B %d", 1);
  con.logger->UiFinished(true);
  con.logger->UiProgress(" %d left   ", 2);
  con.logger->UiProgress(" %d left   ", 2);
  con.logger->UiProgress("%d left", 1);
  con.logger->UiProgress("all done    ");
  con.logger->UiFinished(true);
  con.logger->UiStarting("E");
  con.logger->UiError("broke");
  EXPECT_FALSE(con.logger->UiFinished(false));
  EXPECT_EQ(con.out.str(), " \u2794 A\n \u2713 B 1\n \u2713 A\n \u2794 2 left\n \u2794 1 left\n"
                           " \u2794 all done\n \u2713 all done\n \u2794 E\n \u2718 broke\n"
                           " \u2718 E\n");
  EXPECT_EQ(con.out.str().find('\r'), std::string::npos);
  std::vector<std::string> want = {"INFO\t\u2794 A",        "INFO\t\u2713 B 1",
                                   "INFO\t\u2713 A",        "INFO\t\u2794 2 left",
                                   "INFO\t\u2794 1 left",   "INFO\t\u2794 all done",
                                   "INFO\t\u2713 all done", "INFO\t\u2794 E",
                                   "ERROR\t\u2718 broke",   "INFO\t\u2718 E"};
  EXPECT_EQ(con.logger->Captured(), want);
}

TEST(LoggerTest, ColoursWrapTheLine) {
  Console con(true);
  con.logger->UiWarn("w");
  EXPECT_EQ(con.out.str(), "\x1b[33m \u26a0\ufe0f w\n\x1b[0m");
}

TEST(LoggerTest, NoLogDiscardsConsoleAndWritesNoFile) {
  kiv::testing::TempDir dir;
  LoggerOptions o;
  o.writeLogs = false;
  o.runFile = (dir / "run.log").string();
  std::ostringstream out;
  o.ui = &out;
  std::string reason;
  auto logger = Logger::Create(o, &reason);
  ASSERT_TRUE(logger);
  logger->UiHeader("x");
  logger->Error("e");
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "run.log"));
}

TEST(LoggerTest, WritesTimestampedLinesToBothFiles) {
  kiv::testing::TempDir dir;
  LoggerOptions o;
  o.runFile = (dir / "run.log").string();
  o.sharedFile = (dir / "shared.log").string();
  std::string reason;
  auto logger = Logger::Create(o, &reason);
  ASSERT_TRUE(logger) << reason;
  logger->Info("hello %s", "world");
  logger->UiError("bad");
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tINFO\thello world\n)"
                  R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tERROR\t)"
                  "\u2718"
                  R"( bad\n)");
  for (auto name : {"run.log", "shared.log"}) {
    EXPECT_TRUE(std::regex_match(kiv::testing::ReadFile(dir / name), line)) << name;
  }
  EXPECT_EQ(logger->GetLogFileNames(), (std::vector<std::string>{o.runFile, o.sharedFile}));
  // They carry the command line and the saved values.
  for (auto name : {"run.log", "shared.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
}

// A run that changes nothing has no file of its own, and the shared file takes only what someone
// must read.
TEST(LoggerTest, SharedFileTakesOnlyItsLeastLevel) {
  struct Case {
    Level least;
    std::vector<std::string> levels; // of the lines the shared file gets
  };
  const Case cases[] = {
      {Level::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::Warn, {"WARN", "ERROR"}},
  };
  for (const auto &c : cases) {
    kiv::testing::TempDir dir;
    LoggerOptions o;
    o.sharedFile = (dir / "shared.log").string();
    o.sharedFileLevel = c.least;
    std::string reason;
    auto logger = Logger::Create(o, &reason);
    ASSERT_TRUE(logger) << reason;
    logger->Debug("d");
    logger->Info("i");
    logger->Warn("w");
    logger->Error("e");
    std::vector<std::string> levels;
    std::istringstream text(kiv::testing::ReadFile(dir / "shared.log"));
    for (std::string line; std::getline(text, line);) {
      const size_t tab = line.find('\t');
      levels.push_back(line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
    }
    EXPECT_EQ(levels, c.levels);
    EXPECT_EQ(logger->GetLogFileNames(), std::vector<std::string>{o.sharedFile});
  }
}

// The per-run name is predictable and /tmp is everyone's: whatever another user put there first
// is neither written through nor a reason to stop; the run logs to a fresh name and says so.
TEST(LoggerTest, TakenRunLogNameFallsBackToAFreshFile) {
  struct Case {
    const char *what;
    std::function<void(const std::filesystem::path &planted, const std::filesystem::path &target)>
        plant;
    bool needsRoot;
  };
  const std::vector<Case> cases = {
      {"a link", [](auto &p, auto &t) { std::filesystem::create_symlink(t, p); }, false},
      {"a hard link", [](auto &p, auto &t) { std::filesystem::create_hard_link(t, p); }, false},
      {"a FIFO", [](auto &p, auto &) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, false},
      {"another user's file",
       [](auto &p, auto &) {
         kiv::testing::WriteFile(p, "theirs");
         ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
       },
       true},
  };
  for (const auto &c : cases) {
    if (c.needsRoot && ::geteuid() != 0) {
      continue;
    }
    kiv::testing::TempDir dir;
    kiv::testing::WriteFile(dir / "target", "untouched");
    c.plant(dir / "kiv-installer-1.log", dir / "target");
    LoggerOptions o;
    o.runFile = (dir / "kiv-installer-1.log").string();
    std::ostringstream out;
    o.ui = &out;
    std::string reason;
    auto logger = Logger::Create(o, &reason);
    ASSERT_TRUE(logger) << c.what << ": " << reason;
    logger->Info("secret line");
    std::string used = logger->GetLogFileNames().at(0);
    EXPECT_NE(used, o.runFile) << c.what;
    EXPECT_TRUE(used.starts_with((dir / "kiv-installer-1-").string()) && used.ends_with(".log"))
        << used;
    EXPECT_NE(out.str().find(o.runFile), std::string::npos) << c.what;
    EXPECT_NE(out.str().find(used), std::string::npos) << c.what;
    EXPECT_NE(kiv::testing::ReadFile(used).find("secret line"), std::string::npos) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(used.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
    EXPECT_EQ(kiv::testing::ReadFile(dir / "target"), "untouched") << c.what;
  }
}

TEST(LoggerTest, SharedLogFileThroughALinkStopsTheRun) {
  kiv::testing::TempDir dir;
  kiv::testing::WriteFile(dir / "target", "");
  std::filesystem::create_symlink(dir / "target", dir / "link.log");
  LoggerOptions o;
  o.sharedFile = (dir / "link.log").string();
  std::string reason;
  EXPECT_FALSE(Logger::Create(o, &reason));
  EXPECT_NE(reason.find("link.log"), std::string::npos);
}

TEST(LoggerTest, ConcurrentProgressAndErrorsStayWhole) {
  Console con;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        con.logger->UiProgress("p%d-%d", t, i);
        con.logger->Error("e%d", t);
      }
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  // Chunk by chunk: one pattern over the whole output makes std::regex recurse once per
  // character, which overflows the stack of the sanitizer build.
  const std::string out = con.out.str();
  const std::regex chunk(" \u2794 p\\d-\\d+");
  for (size_t start = 0; start < out.size();) {
    ASSERT_EQ(out[start], '\r') << out.substr(start, 40);
    size_t next = out.find('\r', start + 1);
    std::string piece =
        out.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1);
    EXPECT_TRUE(std::regex_match(piece, chunk)) << piece;
    start = next == std::string::npos ? out.size() : next;
  }
  EXPECT_EQ(con.logger->Captured().size(), 8u * 200u * 2u);
}

} // namespace
} // namespace kiv::log
