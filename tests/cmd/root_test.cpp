/*
 * Runs command lines through the command tree and compares what the fixture recorded: the flows
 * called, both output texts and the usage error. The tests cover which flow a command starts, the
 * help pages, and command lines that must be refused before any flow runs. They depend on each
 * Execute leaving the record of just that run, because many call it repeatedly and compare the
 * whole record.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tree_fixture.h"

namespace kiv::cmd {
namespace {

using testing::TreeTest;
using Calls = std::vector<std::string>;

class RootTest : public TreeTest {};

TEST_F(RootTest, EachCommandRunsItsFlowAfterPostParseWhereNeeded) {
  struct Case {
    std::string command;
    Calls calls;
  };
  // "update" is expected to reach the same flow as "install". The blank at the end of
  // "support-bundle " is where the file name follows, empty here because none was given.
  const std::vector<Case> cases = {
      {"install", {"postParse", "install"}},
      {"update", {"postParse", "install"}},
      {"uninstall", {"postParse", "uninstall"}},
      {"start", {"postParse", "start"}},
      {"stop", {"postParse", "stop"}},
      {"sanity", {"sanity"}},
      {"status", {"status"}}, // reads only: no completion of the configuration
      {"support-bundle", {"support-bundle "}},
      {"list", {"list"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(Execute({c.command})) << err;
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(err.empty()) << err;
  }
  // This reads the output of the last run in the loop, so "list" has to stay the last row.
  EXPECT_EQ(out, "LIST OUTPUT\n");
}

TEST_F(RootTest, SupportBundleTakesOneFileName) {
  ASSERT_TRUE(Execute({"support-bundle", "/var/tmp/b.tar.gz"})) << err;
  EXPECT_EQ(calls, Calls{"support-bundle /var/tmp/b.tar.gz"});
  EXPECT_NE(HelpOf("support-bundle").find("kiv-installer support-bundle [flags] [FILE]\n"),
            std::string::npos);
}

TEST_F(RootTest, FailedPostParseSkipsTheFlow) {
  postParseResult = false;
  // Execute still returns true, as the command line itself was valid; the failure shows only in
  // the missing second call.
  for (const auto &command : {"install", "update", "uninstall", "start", "stop"}) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(Execute({command})) << err;
    EXPECT_EQ(calls, Calls{"postParse"});
  }
}

TEST_F(RootTest, BareRunPrintsTheRootHelp) {
  ASSERT_TRUE(Execute({})) << err;
  EXPECT_TRUE(calls.empty());
  // rfind with position 0 looks at the start of the text alone, so this is a prefix test; the same
  // form is used further down.
  EXPECT_EQ(out.rfind("Kivora station installer.\n\nUsage:\n  kiv-installer [command]\n", 0), 0u)
      << out;
}

TEST_F(RootTest, RootHelpListsTheCommandsInOrderWithoutHelpCommand) {
  std::string help = HelpOf("");
  std::vector<std::string> order = {"install", "uninstall", "update", "sanity",        "list",
                                    "start",   "stop",      "status", "support-bundle"};
  size_t pos = help.find("Available Commands:");
  ASSERT_NE(pos, std::string::npos) << help;
  // Each search begins where the previous name was found, so a name listed too early is missed and
  // the order is proved along with the presence. The line feed and blanks around the name tie the
  // match to a whole entry.
  for (const auto &name : order) {
    size_t at = help.find("\n  " + name + " ", pos);
    ASSERT_NE(at, std::string::npos) << name << "\n" << help;
    pos = at;
  }
  // The pattern fits a command's row, not the "--help" flag, which may well appear on this page.
  EXPECT_EQ(help.find("\n  help "), std::string::npos) << help;
  EXPECT_EQ(help.find("completion"), std::string::npos) << help;
  // The names' column is as wide as the longest name and three blanks.
  EXPECT_NE(help.find("  list             list all the configurable values via --set key=value for "
                      "install and update commands\n"),
            std::string::npos)
      << help;
}

TEST_F(RootTest, HelpFlagsShowTheCommandsOwnPageAndRunNothing) {
  struct Case {
    std::string command, longHelp;
  };
  // The usage line compared below ends in "[flags]", so a command that takes an operand, such as
  // support-bundle, does not fit this table.
  const std::vector<Case> cases = {
      {"install", "Run sanity checks, download images, create and run containers, report status "
                  "back to the KIV"},
      {"update", "Run sanity checks, download images, create and run containers, report status "
                 "back to the KIV"},
      {"uninstall", "Stop running containers, optionally remove all configuration data"},
      {"sanity", "Run sanity checks"},
      {"list", "Show configurable values"},
      {"start", "Create and run containers"},
      {"stop", "Stop running containers"},
  };
  for (const auto &c : cases) {
    for (const auto &flag : {"-h", "--help"}) {
      SCOPED_TRACE(c.command + " " + flag);
      ASSERT_TRUE(Execute({c.command, flag})) << err;
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(
          out.rfind(c.longHelp + "\n\nUsage:\n  kiv-installer " + c.command + " [flags]\n", 0), 0u)
          << out;
      EXPECT_NE(out.find("  -h, --help "), std::string::npos) << out;
    }
  }
}

TEST_F(RootTest, HelpAfterOtherFlagsStillWins) {
  ASSERT_TRUE(Execute({"install", "--token", "abc", "-h"})) << err;
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(out.find("Usage:"), std::string::npos);
}

TEST_F(RootTest, UsageErrorsReportTheParserMessageAndTheUsageAndRunNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usageOf;
  };
  // The usage shown belongs to the deepest command the parser reached: "install extra" gets
  // install's usage, "help" the root's. A known command name in the wrong place, as in "list
  // update", is still unknown there.
  const std::vector<Case> cases = {
      {{"help"}, "unknown command \"help\" for \"kiv-installer\"", "kiv-installer [command]"},
      {{"completion"},
       "unknown command \"completion\" for \"kiv-installer\"",
       "kiv-installer [command]"},
      {{"install", "extra"},
       "unknown command \"extra\" for \"kiv-installer install\"",
       "kiv-installer install [flags]"},
      {{"list", "update"},
       "unknown command \"update\" for \"kiv-installer list\"",
       "kiv-installer list [flags]"},
      {{"--bogus"}, "unknown flag: --bogus", "kiv-installer [command]"},
      {{"stop", "--bogus"}, "unknown flag: --bogus", "kiv-installer stop [flags]"},
      {{"start", "-x"}, "unknown flag: -x", "kiv-installer start [flags]"},
      {{"support-bundle", "a.tar.gz", "b.tar.gz"},
       "unknown command \"b.tar.gz\" for \"kiv-installer support-bundle\"",
       "kiv-installer support-bundle [flags] [FILE]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front());
    EXPECT_FALSE(Execute(c.args));
    EXPECT_EQ(usageError, c.message);
    EXPECT_EQ(err.rfind("Error: " + c.message + "\nUsage:\n  " + c.usageOf + "\n", 0), 0u) << err;
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(out.empty()) << out;
  }
}

TEST_F(RootTest, MissingFlagValueIsAUsageError) {
  // The flag is the last word, so no value can follow. The message is only required to name the
  // flag, which leaves its wording free.
  for (const auto &flag : {"--token", "-t", "--engine", "--hq", "--proxy"}) {
    SCOPED_TRACE(flag);
    EXPECT_FALSE(Execute({"install", flag}));
    EXPECT_NE(usageError.find(flag), std::string::npos) << usageError;
    EXPECT_TRUE(calls.empty());
  }
}

TEST_F(RootTest, UnknownFlagErrorLeavesOutItsValue) {
  // What is attached to a mistyped flag may be a secret, so the message stops before it: at the
  // "=" of a long flag, and after the letter of a short one, where "-thunter2" becomes "-t".
  EXPECT_FALSE(Execute({"install", "--proxy-pasword=hunter2"}));
  EXPECT_EQ(usageError, "unknown flag: --proxy-pasword");
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  EXPECT_FALSE(Execute({"start", "-thunter2"}));
  EXPECT_EQ(usageError, "unknown flag: -t");
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
}

// The parser's own error line on standard error masks a secret that a stray word repeats.
TEST_F(RootTest, UsageErrorMasksSecretsGivenBeforeIt) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first use of the value is accepted as the flag's argument; its repetition is the stray
  // word that the message would otherwise quote.
  const Case cases[] = {
      {{"update", "--proxy-password", "hunter2", "hunter2"},
       "unknown command \"*****\" for \"kiv-installer update\""},
      {{"update", "-t", "a-b-c-hunter2", "a-b-c-hunter2"},
       "unknown command \"*****\" for \"kiv-installer update\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[1]);
    EXPECT_FALSE(Execute(c.args));
    EXPECT_EQ(usageError, c.message);
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  }
}

} // namespace
} // namespace kiv::cmd
