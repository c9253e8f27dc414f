#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cmd/flags.h"
#include "support/temp_dir.h"
#include "tree_fixture.h"

namespace kiv::cmd {
namespace {

using config::Configuration;
using testing::FlagLine;
using testing::TreeTest;

const std::vector<std::string> kCommands = {"install", "uninstall", "update", "sanity",
                                            "list",    "start",     "stop",   "status"};

// One flag: its names, the field it is bound to, and the commands that accept it.
struct FlagCase {
  std::string name;
  std::string shortName;
  std::function<std::string &(Configuration &)> text; // text flags
  std::function<bool &(Configuration &)> flag;        // boolean flags
  std::vector<std::string> commands;
};

const std::vector<FlagCase> &Flags() {
  static const std::vector<FlagCase> flags = {
      {"--engine",
       "-e",
       [](Configuration &c) -> std::string & { return c.type.engine; },
       {},
       {"install", "sanity"}},
      {"--public",
       "",
       {},
       [](Configuration &c) -> bool & { return c.type.isPublic; },
       {"install", "sanity"}},
      {"--activate",
       "",
       {},
       [](Configuration &c) -> bool & { return c.Activate; },
       {"install", "update"}},
      {"--debug",
       "",
       {},
       [](Configuration &c) -> bool & { return c.Debug; },
       {"install", "update"}},
      {"--proxy",
       "",
       [](Configuration &c) -> std::string & { return c.network.proxy.url; },
       {},
       {"install", "update"}},
      {"--proxy-username",
       "",
       [](Configuration &c) -> std::string & { return c.network.proxy.username; },
       {},
       {"install", "update"}},
      {"--proxy-password",
       "",
       [](Configuration &c) -> std::string & { return c.network.proxy.password; },
       {},
       {"install", "update"}},
      {"--kerberos",
       "",
       {},
       [](Configuration &c) -> bool & { return c.network.kerberos; },
       {"install", "update"}},
      {"--purge",
       "",
       {},
       [](Configuration &c) -> bool & { return c.Purge; },
       {"install", "update", "uninstall"}},
      {"--synthetics",
       "",
       {},
       [](Configuration &c) -> bool & { return c.type.synthetics; },
       {"install", "update"}},
      {"--hq",
       "",
       [](Configuration &c) -> std::string & { return c.type.hq; },
       {},
       {"install", "update", "sanity"}},
      {"--kiv",
       "",
       {},
       [](Configuration &c) -> bool & { return c.type.kiv; },
       {"install", "update"}},
      {"--environment",
       "-n",
       [](Configuration &c) -> std::string & { return c.type.environment; },
       {},
       {"install", "update"}},
      {"--one-time-token",
       "-o",
       [](Configuration &c) -> std::string & { return c.station.oneTimeToken; },
       {},
       {"install", "update"}},
      {"--token",
       "-t",
       [](Configuration &c) -> std::string & { return c.station.token; },
       {},
       {"install", "update", "uninstall"}},
      {"--staging",
       "",
       {},
       [](Configuration &c) -> bool & { return c.type.staging; },
       {"install", "sanity"}},
      {"--offline", "", {}, [](Configuration &c) -> bool & { return c.Offline; }, {"uninstall"}},
      {"--render-only",
       "",
       [](Configuration &c) -> std::string & { return c.RenderOnly; },
       {},
       {"install", "update"}},
      {"--check",
       "",
       {},
       [](Configuration &c) -> bool & { return c.Check; },
       {"install", "update"}},
      {"--json", "", {}, [](Configuration &c) -> bool & { return c.StatusJson; }, {"status"}},
      {"--json",
       "",
       {},
       [](Configuration &c) -> bool & { return c.CheckJson; },
       {"install", "update"}},
  };
  return flags;
}

bool Accepts(const FlagCase &f, const std::string &command) {
  return std::find(f.commands.begin(), f.commands.end(), command) != f.commands.end();
}

// One name may be bound to different fields on different commands (`--json`).
bool AnyAccepts(const std::string &name, const std::string &command) {
  for (const auto &f : Flags()) {
    if (f.name == name && Accepts(f, command)) {
      return true;
    }
  }
  return false;
}

class FlagsTest : public TreeTest {};

TEST_F(FlagsTest, EveryCommandAcceptsExactlyItsFlagsAndBindsThemToTheRecord) {
  for (const auto &command : kCommands) {
    for (const auto &f : Flags()) {
      SCOPED_TRACE(command + " " + f.name);
      std::vector<std::string> names = {f.name};
      if (!f.shortName.empty()) {
        names.push_back(f.shortName);
      }
      for (const auto &name : names) {
        cfg = Configuration{};
        if (!Accepts(f, command) && AnyAccepts(f.name, command)) {
          continue;
        }
        if (!Accepts(f, command)) {
          EXPECT_FALSE(Execute({command, name + "=x"}));
          EXPECT_EQ(usageError, "unknown flag: " + name);
          EXPECT_TRUE(calls.empty());
          continue;
        }
        if (f.text) {
          EXPECT_TRUE(Execute({command, name, "given-value"})) << err;
          EXPECT_EQ(f.text(cfg), "given-value");
        } else {
          f.flag(cfg) = false;
          EXPECT_TRUE(Execute({command, name})) << err;
          EXPECT_TRUE(f.flag(cfg));
          EXPECT_TRUE(Execute({command, name + "=false"})) << err;
          EXPECT_FALSE(f.flag(cfg));
        }
      }
    }
  }
}

TEST_F(FlagsTest, FlagsLeftOutKeepTheLoadedValues) {
  Configuration defaults;
  for (const auto &f : Flags()) {
    if (f.text) {
      f.text(cfg) = "loaded" + f.name;
    } else {
      f.flag(cfg) = !f.flag(defaults);
    }
  }
  const Configuration loaded = cfg;
  for (const auto &command : kCommands) {
    ASSERT_TRUE(Execute({command})) << err;
    for (const auto &f : Flags()) {
      SCOPED_TRACE(command + " " + f.name);
      Configuration before = loaded;
      if (f.text) {
        EXPECT_EQ(f.text(cfg), f.text(before));
      } else {
        EXPECT_EQ(f.flag(cfg), f.flag(before));
      }
    }
  }
}

TEST_F(FlagsTest, LastOccurrenceOfAFlagWins) {
  ASSERT_TRUE(Execute({"install", "-e", "docker", "--engine=podman"})) << err;
  EXPECT_EQ(cfg.type.engine, "podman");
  ASSERT_TRUE(Execute({"install", "--kiv=false", "--kiv"})) << err;
  EXPECT_TRUE(cfg.type.kiv);
}

TEST_F(FlagsTest, ShortFormsTakeAnAttachedValue) {
  ASSERT_TRUE(Execute({"update", "-tTOKEN", "-ndevelopment"})) << err;
  EXPECT_EQ(cfg.station.token, "TOKEN");
  EXPECT_EQ(cfg.type.environment, "development");
}

TEST_F(FlagsTest, ShortFormWithEqualsSignTakesTheTextAfterIt) {
  struct Case {
    std::vector<std::string> args;
    std::string token;
    std::string oneTimeToken;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {{"update", "-t=a-b-c-d", "-o=x=y"}, "a-b-c-d", "x=y", {}},
      {{"install", "-t", "=a"}, "=a", "", {}},
      {{"install", "-t="}, "=", "", {}},
      {{"install", "--set", "-t=x"}, "", "", {"-t=x"}},
      {{"install", "-o", "-t=x"}, "", "-t=x", {}},
      {{"install", "--token=-t=x"}, "-t=x", "", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    cfg = Configuration{};
    ASSERT_TRUE(Execute(c.args)) << err;
    EXPECT_EQ(cfg.station.token, c.token);
    EXPECT_EQ(cfg.station.oneTimeToken, c.oneTimeToken);
    EXPECT_EQ(cfg.Values, c.values);
  }
  cfg = Configuration{};
  ASSERT_TRUE(Execute({"install", "-e=podman"})) << err;
  EXPECT_EQ(cfg.type.engine, "podman");
  EXPECT_FALSE(Execute({"start", "-t=SECRET"}));
  EXPECT_EQ(usageError, "unknown flag: -t");
}

// --set-file adds its lines where --set would, in the order given; a file it refuses is a usage
// error naming why.
TEST_F(FlagsTest, SetFileJoinsTheSetValues) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "the file must be root's";
  }
  kiv::testing::TempDir dir;
  const std::string path = (dir / "values").string();
  kiv::testing::WriteFile(path, "b.password=S3CRET\nc=3\n");
  ::chmod(path.c_str(), 0600);
  cfg = Configuration{};
  cfg.Values = {"saved=1"};
  ASSERT_TRUE(Execute({"update", "--set", "a=1", "--set-file", path, "--set", "d=4"})) << err;
  EXPECT_EQ(cfg.Values, (std::vector<std::string>{"a=1", "b.password=S3CRET", "c=3", "d=4"}));
  ::chmod(path.c_str(), 0644);
  EXPECT_FALSE(Execute({"update", "--set-file", path}));
  EXPECT_NE(usageError.find(path + ": group or others may read it (want mode 0600)"),
            std::string::npos)
      << usageError;
}

TEST_F(FlagsTest, ValueStartingWithADashIsTakenAsTheValue) {
  ASSERT_TRUE(Execute({"update", "--proxy-password", "-p@ss,word"})) << err;
  EXPECT_EQ(cfg.network.proxy.password, "-p@ss,word");
}

TEST_F(FlagsTest, BooleanFlagsAcceptExactlyTheBooleanSpellings) {
  struct Case {
    std::string text;
    bool ok;
    bool value;
  };
  const std::vector<Case> cases = {
      {"1", true, true},     {"t", true, true},      {"T", true, true},      {"TRUE", true, true},
      {"true", true, true},  {"True", true, true},   {"0", true, false},     {"f", true, false},
      {"F", true, false},    {"FALSE", true, false}, {"false", true, false}, {"False", true, false},
      {"yes", false, false}, {"on", false, false},   {"tRUE", false, false}, {"2", false, false},
  };
  for (const auto &flag : {"--debug", "--staging"}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(flag) + "=" + c.text);
      cfg = Configuration{};
      cfg.Debug = !c.value;
      cfg.type.staging = false;
      bool ok = Execute({"install", std::string(flag) + "=" + c.text});
      EXPECT_EQ(ok, c.ok) << err;
      if (c.ok) {
        EXPECT_EQ(std::string(flag) == "--debug" ? cfg.Debug : cfg.type.staging, c.value);
        EXPECT_EQ(calls, (std::vector<std::string>{"postParse", "install"}));
      } else {
        EXPECT_EQ(usageError,
                  "invalid argument \"" + c.text + "\" for \"" + flag + "\" flag: not a boolean");
        EXPECT_TRUE(calls.empty());
      }
    }
  }
}

TEST_F(FlagsTest, BooleanFlagDoesNotTakeTheNextWordAsItsValue) {
  EXPECT_FALSE(Execute({"install", "--activate", "false"}));
  EXPECT_EQ(usageError, "unknown command \"false\" for \"kiv-installer install\"");
}

// "--name=" with nothing after the "=" is what a shell passes for --name="" or --name=$EMPTY.
TEST_F(FlagsTest, EmptyValueAfterEqualsSign) {
  for (const auto &command : kCommands) {
    const FlagCase *follower = nullptr; // a true/false flag of the command to write after it
    for (const auto &f : Flags()) {
      if (f.flag && Accepts(f, command) && follower == nullptr) {
        follower = &f;
      }
    }
    for (const auto &f : Flags()) {
      if (!Accepts(f, command)) {
        continue;
      }
      SCOPED_TRACE(command + " " + f.name + "=");
      cfg = Configuration{};
      if (f.text) {
        // The empty text, not a missing value, and never the next word.
        f.text(cfg) = "loaded";
        ASSERT_TRUE(Execute({command, f.name + "="})) << err;
        EXPECT_EQ(f.text(cfg), "");
        ASSERT_NE(follower, nullptr);
        f.text(cfg) = "loaded";
        follower->flag(cfg) = false;
        ASSERT_TRUE(Execute({command, f.name + "=", follower->name})) << err;
        EXPECT_EQ(f.text(cfg), "");
        EXPECT_TRUE(follower->flag(cfg));
        EXPECT_FALSE(Execute({command, f.name + "=", "NEXT"}));
        EXPECT_EQ(usageError, "unknown command \"NEXT\" for \"kiv-installer " + command + "\"");
        EXPECT_TRUE(calls.empty());
      } else {
        // Refused like any other text that is no boolean, not taken as true.
        f.flag(cfg) = false;
        EXPECT_FALSE(Execute({command, f.name + "="}));
        EXPECT_EQ(usageError, "invalid argument \"\" for \"" + f.name + "\" flag: not a boolean");
        EXPECT_FALSE(f.flag(cfg));
        EXPECT_TRUE(calls.empty());
        EXPECT_NE(err.find("Usage:\n  kiv-installer " + command), std::string::npos) << err;
      }
    }
  }
}

TEST_F(FlagsTest, EmptyValueOnlyCountsInFlagPosition) {
  // The empty-looking word is another flag's value.
  ASSERT_TRUE(Execute({"update", "--proxy-password", "--purge="})) << err;
  EXPECT_EQ(cfg.network.proxy.password, "--purge=");
  EXPECT_FALSE(cfg.Purge);
  ASSERT_TRUE(Execute({"install", "--set", "--proxy="})) << err;
  EXPECT_EQ(cfg.Values, std::vector<std::string>{"--proxy="});
  // A name no command has stays an unknown flag.
  EXPECT_FALSE(Execute({"update", "--prox="}));
  EXPECT_EQ(usageError, "unknown flag: --prox");
}

TEST_F(FlagsTest, SetCollectsWholeElements) {
  struct Case {
    std::string name;
    std::vector<std::string> loaded;
    std::vector<std::string> args;
    std::vector<std::string> values;
  };
  const std::vector<Case> cases = {
      {"two occurrences give two elements",
       {},
       {"--set", "a.b=1", "--set", "c.d=2"},
       {"a.b=1", "c.d=2"}},
      {"commas stay inside one element", {}, {"--set", "a.b=1,c.d=2"}, {"a.b=1,c.d=2"}},
      {"equals form", {}, {"--set=a.b=x=y"}, {"a.b=x=y"}},
      {"empty equals form", {}, {"--set=", "--set", "a.b=1"}, {"", "a.b=1"}},
      {"given elements replace the loaded list", {"old.x=1"}, {"--set", "a.b=1"}, {"a.b=1"}},
      {"no --set keeps the loaded list", {"old.x=1"}, {}, {"old.x=1"}},
  };
  for (const auto &command : {"install", "update", "sanity"}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(command) + ": " + c.name);
      cfg = Configuration{};
      cfg.Values = c.loaded;
      std::vector<std::string> args = {command};
      args.insert(args.end(), c.args.begin(), c.args.end());
      ASSERT_TRUE(Execute(args)) << err;
      EXPECT_EQ(cfg.Values, c.values);
    }
  }
}

TEST_F(FlagsTest, SetTakesOneWordPerOccurrence) {
  EXPECT_FALSE(Execute({"install", "--set", "a.b=1", "c.d=2"}));
  EXPECT_EQ(usageError, "unknown command \"c.d=2\" for \"kiv-installer install\"");
  EXPECT_FALSE(Execute({"install", "--set"}));
  EXPECT_NE(usageError.find("--set"), std::string::npos) << usageError;
}

TEST_F(FlagsTest, HelpShowsLoadedDefaults) {
  cfg.type.engine = "docker";
  cfg.type.environment = "development";
  cfg.type.hq = "europe";
  cfg.network.proxy.username = "bob";
  cfg.type.kiv = true;
  cfg.Debug = false;
  struct Case {
    std::string command, flag, shown;
  };
  const std::vector<Case> cases = {
      {"install", "--engine", "(default \"docker\")"},
      {"sanity", "--engine", "(default \"docker\")"},
      {"update", "--environment", "(default \"development\")"},
      {"update", "--hq", "(default \"europe\")"},
      {"sanity", "--hq", "(default \"europe\")"},
      {"update", "--proxy-username", "(default \"bob\")"},
      {"update", "--kiv", "(default true)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command + " " + c.flag);
    std::string line = FlagLine(HelpOf(c.command), c.flag);
    ASSERT_FALSE(line.empty()) << out;
    EXPECT_NE(line.find(c.shown), std::string::npos) << line;
  }
  EXPECT_EQ(FlagLine(HelpOf("update"), "--debug").find("default"), std::string::npos);
}

TEST_F(FlagsTest, HiddenFlagsAreUnlistedButWork) {
  struct Case {
    std::string command, flag;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"install", "--environment", false}, {"update", "--environment", true},
      {"install", "--public", false},      {"sanity", "--public", false},
      {"install", "--staging", false},     {"sanity", "--staging", false},
      {"install", "--engine", true},       {"sanity", "--hq", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command + " " + c.flag);
    EXPECT_EQ(!FlagLine(HelpOf(c.command), c.flag).empty(), c.listed) << out;
  }
  ASSERT_TRUE(Execute({"install", "--environment", "development", "--public"})) << err;
  EXPECT_EQ(cfg.type.environment, "development");
  EXPECT_TRUE(cfg.type.isPublic);
}

TEST_F(FlagsTest, HelpNeverShowsCredentials) {
  cfg.network.proxy.url = "http://bob:pr0xy-SECRET@proxy.example:3128";
  cfg.network.proxy.username = "bob";
  cfg.network.proxy.password = "pr0xy-SECRET";
  cfg.station.token = "t0ken-SECRET";
  cfg.station.oneTimeToken = "one-time-SECRET";
  cfg.Values = {"some.password=value-SECRET"};
  for (const auto &command : std::vector<std::string>{"", "install", "uninstall", "update",
                                                      "sanity", "list", "start", "stop"}) {
    SCOPED_TRACE(command);
    std::string help = HelpOf(command);
    EXPECT_EQ(help.find("SECRET"), std::string::npos) << help;
  }
  std::string proxyLine = FlagLine(HelpOf("install"), "--proxy");
  EXPECT_NE(proxyLine.find("(default \"http://proxy.example:3128\")"), std::string::npos)
      << proxyLine;
}

TEST(UrlWithoutUserInfoTest, DropsOnlyTheUserInformation) {
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://bob:pw@proxy:3128", "http://proxy:3128"},
      {"http://bob:@proxy:3128", "http://proxy:3128"},
      {"http://bob:p@ss@proxy:3128", "http://proxy:3128"},
      {"http://bob:pw@proxy:3128/path@x?q=a@b", "http://proxy:3128/path@x?q=a@b"},
      {"http://bob:pa/ss@proxy:3128", "http://proxy:3128"},
      {"http://bob:pa#ss@proxy:3128", "http://proxy:3128"},
      {"bob:pw@proxy:3128", "proxy:3128"},
      {"http://bob:pw@[::1]:3128", "http://[::1]:3128"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(UrlWithoutUserInfo(c.url), c.want) << c.url;
  }
}

} // namespace
} // namespace kiv::cmd
