/*
 * Runs command lines through the command tree and checks what they lead to: the handler calls
 * recorded, the configuration values set, and the help or usage text produced. It covers saving
 * images to a file, installing or updating from an archive, and the errors for wrong arguments.
 * The fixture's Execute parses one command line, and the tests then read the fixture's members.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/tree_fixture.h"

namespace kiv::cmd {
namespace {

using Calls = std::vector<std::string>;

class ImagesCommandTest : public testing::TreeTest {};

TEST_F(ImagesCommandTest, SaveTakesTheFileAndTheInstallFlags) {
  ASSERT_TRUE(Execute({"images", "save", "/var/tmp/station.tar", "-e", "podman",
                       "--proxy=", "--set", "redis.replicas=2", "--kiv"}))
      << err;
  // The file name reaches the handler as an argument, after the shared postParse step; the flags
  // go into cfg instead.
  EXPECT_EQ(calls, (Calls{"postParse", "images save /var/tmp/station.tar"}));
  EXPECT_EQ("podman", cfg.type.engine);
  EXPECT_EQ("", cfg.network.proxy.url);
  EXPECT_EQ(std::vector<std::string>{"redis.replicas=2"}, cfg.Values);
  EXPECT_TRUE(cfg.type.kiv);
}

TEST_F(ImagesCommandTest, InstallAndUpdateTakeAnArchive) {
  for (const auto &command : {"install", "update"}) {
    SCOPED_TRACE(command);
    // Cleared so that the second round cannot pass on the path left by the first.
    cfg.ImagesArchive.clear();
    ASSERT_TRUE(Execute({command, "--images", "/media/usb/station.tar"})) << err;
    // Both commands end in the same "install" handler. The exact match in the second round also
    // shows that calls do not pile up between runs.
    EXPECT_EQ(calls, (Calls{"postParse", "install"}));
    EXPECT_EQ("/media/usb/station.tar", cfg.ImagesArchive);
    EXPECT_FALSE(testing::FlagLine(HelpOf(command), "--images").empty());
  }
}

TEST_F(ImagesCommandTest, GroupAloneShowsItsHelp) {
  ASSERT_TRUE(Execute({"images"})) << err;
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(out.find("kiv-installer images [command]"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  save "), std::string::npos) << out;
  // The line break and two spaces pin the match to an indented entry in the command list, not to
  // the word elsewhere in the help.
  EXPECT_NE(HelpOf("").find("\n  images "), std::string::npos);
  ASSERT_TRUE(Execute({"images", "save", "--help"})) << err;
  EXPECT_NE(out.find("kiv-installer images save [flags] [FILE]"), std::string::npos) << out;
  EXPECT_EQ(testing::FlagLine(out, "--purge"), "") << out;
}

TEST_F(ImagesCommandTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    // Fragment looked for inside the usage error, not the whole text.
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"images", "save"}, "FILE is required"},
      {{"images", "save", "a.tar", "b.tar"},
       "unknown command \"b.tar\" for \"kiv-installer images save\""},
      {{"images", "load", "a.tar"}, "unknown command \"load\" for \"kiv-installer images\""},
      {{"images", "save", "a.tar", "--bogus"}, "unknown flag: --bogus"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_FALSE(Execute(c.args));
    EXPECT_NE(usageError.find(c.message), std::string::npos) << usageError;
    // Even postParse must not run: a wrong command line is refused before any handler.
    EXPECT_TRUE(calls.empty());
  }
}

} // namespace
} // namespace kiv::cmd
