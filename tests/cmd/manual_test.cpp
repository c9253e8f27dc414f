/*
 * Builds a command tree without working flows and hands the two texts generated from it to the
 * programs that will read them. The manual page goes through man, and the result is searched for
 * the names and flags that a walk over the help pages yields. The completion script is sourced by
 * bash, which then completes prepared command lines. Both tests write into a temporary directory
 * and share one process helper, so the machine running them needs man, sh and bash.
 */
#include "cmd/manual.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/host/process_runner.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::cmd {
namespace {

// The deadline of sixty seconds is there for a man or an interactive bash that hangs; callers
// check Ok() before they read the output.
host::ProcessResult RunForManual(std::vector<std::string> argv) {
  host::ProcessRequest request;
  request.argv = std::move(argv);
  request.deadline = std::chrono::seconds(60);
  return host::SystemProcessRunner().Run(request);
}

class ManualTest : public ::testing::Test {
protected:
  void SetUp() override {
    kiv::testing::InstallCapturingLogger();
    // An empty Flows is enough because the tests use the tree's names, flags and help texts and
    // run no command.
    tree = Init(cfg, Flows{});
  }
  // Every command's help page, root first.
  std::vector<std::pair<std::string, std::string>> HelpPages() {
    std::vector<std::pair<std::string, std::string>> pages;
    // An explicit stack replaces recursion: a page is added when its command is popped, then its
    // subcommands are pushed, so nested ones such as "images save" are reached too. The empty
    // filter passed to get_subcommands asks CLI11 for all subcommands; without an argument it
    // would give just those parsed on a command line.
    std::vector<const CLI::App *> todo{&tree->Root()};
    while (!todo.empty()) {
      const CLI::App *app = todo.back();
      todo.pop_back();
      pages.emplace_back(app->get_name(), tree->Help(*app));
      for (const CLI::App *sub : app->get_subcommands({})) {
        todo.push_back(sub);
      }
    }
    return pages;
  }
  config::Configuration cfg;
  std::unique_ptr<CommandTree> tree;
};

// man's own checks find nothing to say, and every command and flag of every help page is on it.
TEST_F(ManualTest, ManualPagePassesManAndHoldsEveryHelpPage) {
  kiv::testing::TempDir dir;
  const std::string page = ManualPage(*tree, "26.12.0");
  kiv::testing::WriteFile(dir / "kiv-installer.8", page);
  // The path travels as $0 and so needs no quoting inside the script. The UTF-8 locale and the
  // fixed width keep the rendering independent of the caller's terminal, and --warnings sends
  // complaints to standard error, which must stay empty below.
  auto shown = RunForManual({"sh", "-c", "LC_ALL=C.UTF-8 MANWIDTH=80 exec man --warnings -l \"$0\"",
                             (dir / "kiv-installer.8").string()});
  ASSERT_TRUE(shown.Ok()) << shown.error << shown.errorOutput;
  EXPECT_EQ(shown.errorOutput, "") << page;
  // man joins words across lines and hyphenates; blanks are compared away.
  std::string text = std::regex_replace(shown.output, std::regex("[\\s\u2010]+"), " ");
  EXPECT_NE(text.find("kiv-installer - installs and runs a KIV monitoring station"),
            std::string::npos)
      << text;
  // Group 2 is the flag itself. The blank or comma required before it keeps hyphens inside words
  // out: "-h, --help" gives "-h" and "--help", while "support-bundle" gives nothing.
  const std::regex flag("(^|[ ,])(--?[a-z][a-z0-9-]*)");
  for (const auto &[name, help] : HelpPages()) {
    SCOPED_TRACE(name);
    if (name != "kiv-installer") {
      EXPECT_NE(page.find(".SS \"kiv\\-installer "), std::string::npos);
      EXPECT_NE(text.find(" " + name + " "), std::string::npos) << name;
    }
    // Flags are collected from the "Flags:" heading onwards, so a flag mentioned in the usage or
    // description above it does not count.
    size_t flags = help.find("\nFlags:\n");
    ASSERT_NE(flags, std::string::npos);
    std::set<std::string> names;
    for (std::sregex_iterator it(help.begin() + flags, help.end(), flag), end; it != end; ++it) {
      names.insert((*it)[2]);
    }
    EXPECT_FALSE(names.empty());
    for (const auto &n : names) {
      EXPECT_NE(text.find(n), std::string::npos) << n;
    }
  }
}

// The completion as bash runs it: each row is the words typed so far (the last one being
// completed) and what must, and must not, be offered.
TEST_F(ManualTest, CompletionOffersCommandsFlagsAndValues) {
  kiv::testing::TempDir dir;
  // "odd value" contains a blank: if the script split it into words, "odd" could turn up as an
  // offer of its own.
  kiv::testing::WriteFile(dir / "completion",
                          BashCompletion(*tree, {"redis.image.tag", "redis.image.name",
                                                 "ccagent.replicas", "odd value"}));
  kiv::testing::WriteFile(dir / "bundle.tar.gz", "");
  struct Case {
    std::string words;
    std::vector<std::string> offered;
    std::vector<std::string> notOffered;
  };
  const Case cases[] = {
      {"kiv-installer ''", {"install", "status", "images", "support-bundle"}, {"save", "--json"}},
      {"kiv-installer st", {"start", "status", "stop"}, {"install"}},
      {"kiv-installer status --", {"--json", "--textfile", "--help"}, {"--token", "--set"}},
      {"kiv-installer install --set redis.image.",
       {"redis.image.tag=", "redis.image.name="},
       {"ccagent.replicas=", "odd"}},
      {"kiv-installer install -e ''", {"docker", "podman"}, {"install"}},
      // A flag's value is no command word: completion goes on with install's flags.
      {"kiv-installer install -t some-token --se", {"--set"}, {"--token"}},
      {"kiv-installer images ''", {"save"}, {"install"}},
      {"kiv-installer images save --", {"--help", "--engine"}, {"save", "--check"}},
      {"kiv-installer support-bundle " + (dir / "bun").string(),
       {(dir / "bundle.tar.gz").string()},
       {}},
      {"kiv-installer install --images " + (dir / "bun").string(),
       {(dir / "bundle.tar.gz").string()},
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.words);
    // The words are pasted in as bash source, so '' stands for an empty word under the cursor.
    // COMP_CWORD is the last index: two words give 1. The && chain turns a failure of any step
    // into a failed run, and complete -p adds a line proving that the function is registered for
    // the command.
    const std::string script = ". \"$0\" && COMP_WORDS=(" + c.words +
                               ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _kiv_installer && "
                               "printf '%s\\n' \"${COMPREPLY[@]}\" && complete -p kiv-installer";
    auto r = RunForManual(
        {"bash", "--norc", "--noprofile", "-i", "-c", script, (dir / "completion").string()});
    ASSERT_TRUE(r.Ok()) << r.error << r.errorOutput;
    std::set<std::string> offered;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      offered.insert(line);
    }
    EXPECT_TRUE(offered.count("complete -F _kiv_installer kiv-installer")) << r.output;
    for (const auto &want : c.offered) {
      EXPECT_TRUE(offered.count(want)) << want << " not in\n" << r.output;
    }
    for (const auto &unwanted : c.notOffered) {
      EXPECT_FALSE(offered.count(unwanted)) << unwanted << " in\n" << r.output;
    }
  }
}

} // namespace
} // namespace kiv::cmd
