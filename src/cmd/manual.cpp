/*
 * Turns the command tree into two texts: a roff manual page and a bash completion script. Both
 * flatten the tree depth first and take each command's flags from the help formatter, so a new
 * command or flag shows up in them without a change here. The exit statuses, file paths and engine
 * names are fixed text and have to be kept up by hand. Text from the tree is escaped for the page,
 * while most words for the script are filtered, because they end up inside shell quotes and case
 * patterns.
 */
#include "cmd/manual.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace kiv::cmd {

namespace {

// Text for roff: backslashes escaped, dashes as minus signs (they are typed in commands), and a
// line that would start with a request character kept as text.
std::string Roff(const std::string &text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    // A leading dot or quote would be taken as a roff request and the line lost; the zero-width \&
    // in front prevents that, so ".env" becomes "\&.env".
    if (lineStart && (c == '.' || c == '\'')) {
      out += "\\&";
    }
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// Climbs from the command to the root and puts each parent's name in front, so "b" under "a" under
// the root "r" gives "r a b".
std::string ManualCommandPath(const CLI::App *app) {
  std::string path = app->get_name();
  for (const CLI::App *p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

// CLI11 keeps option groups as subcommands without a name; the filter drops them. It also makes
// the call return the defined subcommands rather than those parsed.
std::vector<const CLI::App *> NamedCommands(const CLI::App *app) {
  return app->get_subcommands([](const CLI::App *sub) { return !sub->get_name().empty(); });
}

// Every command below the root, depth first, as the help pages list them.
void EachCommand(const CLI::App *app, std::vector<const CLI::App *> &out) {
  for (const CLI::App *sub : NamedCommands(app)) {
    out.push_back(sub);
    EachCommand(sub, out);
  }
}

// .TP takes the next line as the tag and what follows as the indented text, so all names of a flag
// and its value type must stay on one line.
void FlagEntries(std::ostream &out, const std::vector<FlagHelp> &flags) {
  for (const FlagHelp &flag : flags) {
    out << ".TP\n";
    std::string names;
    for (const auto &name : flag.names) {
      names += (names.empty() ? "\\fB" : ", \\fB") + Roff(name) + "\\fR";
    }
    if (!flag.valueType.empty()) {
      names += " \\fI" + Roff(flag.valueType) + "\\fR";
    }
    out << names << "\n" << Roff(flag.description) << "\n";
  }
}

std::string Words(const std::vector<std::string> &words) {
  std::string out;
  for (const auto &w : words) {
    out += (out.empty() ? "" : " ") + w;
  }
  return out;
}

// A word for a bash case pattern or a single-quoted list: only what commands and flags are
// made of passes.
bool PlainWord(const std::string &word) {
  // The cast matters: isalnum is undefined for negative values, which a plain char may hold for
  // non-ASCII bytes.
  for (char c : word) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
          c == '[' || c == ']')) {
      return false;
    }
  }
  return !word.empty();
}

} // namespace

std::string ManualPage(CommandTree &tree, const std::string &version) {
  const CLI::App *root = &tree.Root();
  const HelpFormatter &help = tree.Formatter();
  std::ostringstream out;
  // Fixed text in this function is already written as roff; only text from outside goes through
  // Roff, since a second pass would escape the font changes themselves.
  out << ".TH KIV\\-INSTALLER 8 \"\" \"kiv-installer " << Roff(version)
      << "\" \"System Administration\"\n";
  out << ".SH NAME\nkiv\\-installer \\- installs and runs a KIV monitoring station\n";
  out << ".SH SYNOPSIS\n.B kiv\\-installer\n.I command\n.RI [ flags ]\n";
  out << ".SH DESCRIPTION\n" << Roff(help.LongHelp(root)) << "\n";
  out << ".PP\nRun as root. Every command prints its progress, writes a detailed log and exits "
         "with the status below; \\fBkiv\\-installer \\fIcommand\\fB \\-\\-help\\fR shows the "
         "same text as this page.\n";
  out << ".SH COMMANDS\n";
  std::vector<const CLI::App *> commands;
  EachCommand(root, commands);
  for (const CLI::App *cmd : commands) {
    out << ".SS \"" << Roff(ManualCommandPath(cmd))
        << (NamedCommands(cmd).empty() ? " [flags]" : " command") << "\"\n";
    out << Roff(help.LongHelp(cmd)) << "\n";
    FlagEntries(out, HelpFormatter::Flags(cmd));
  }
  out << ".SH EXIT STATUS\n"
         ".TP\n0\nSuccess; with \\fB\\-\\-check\\fR: nothing would change.\n"
         ".TP\n1\nFailure; \\fBstatus\\fR: the station is not installed or not healthy.\n"
         ".TP\n2\nWith \\fB\\-\\-check\\fR: something would change.\n"
         ".TP\n128+\\fIn\\fR\nInterrupted by signal \\fIn\\fR.\n";
  out << ".SH FILES\n"
         ".TP\n/opt/kiv/kiv.json\nThe saved installation.\n"
         ".TP\n/opt/kiv/docker\\-compose.yaml\nThe station's compose file.\n"
         ".TP\n/var/log/kiv\\-installer.log\nThe detailed log of every run by root.\n"
         ".TP\n/tmp/kiv\\-installer\\-*.log\nEach run's own detailed log; \\fBstatus\\fR, "
         "\\fB\\-\\-check\\fR and \\fB\\-\\-render\\-only\\fR write none, and only their "
         "warnings and errors to the shared log.\n";
  return out.str();
}

// Works in two passes: the first sorts the flags that take a value into two lists, which the head
// of the script needs, and the second writes one case per command path.
std::string BashCompletion(CommandTree &tree, const std::vector<std::string> &setPaths) {
  const CLI::App *root = &tree.Root();
  std::vector<const CLI::App *> commands;
  EachCommand(root, commands);
  std::ostringstream out;
  std::vector<std::string> fileFlags;
  std::vector<std::string> valueFlags;
  for (const CLI::App *cmd : commands) {
    for (const FlagHelp &flag : HelpFormatter::Flags(cmd)) {
      if (flag.valueType.empty()) {
        continue;
      }
      for (const auto &name : flag.names) {
        // These three are written into the script by hand below, with their own completions, so
        // they stay out of both lists.
        if (!PlainWord(name) || name == "--set" || name == "-e" || name == "--engine") {
          continue;
        }
        // Flags whose value names a file or a directory complete file names.
        bool file = flag.description.find("this file") != std::string::npos ||
                    flag.description.find("this directory") != std::string::npos ||
                    flag.description.find("this archive") != std::string::npos;
        // A flag shared by several commands enters a list once. If its descriptions differ it may
        // be in both lists, and then the file case wins, as bash runs the first pattern that
        // matches.
        auto &into = file ? fileFlags : valueFlags;
        if (std::find(into.begin(), into.end(), name) == into.end()) {
          into.push_back(name);
        }
      }
    }
  }
  // The blanks around the flags in takes let the script match whole words, so "-e" is not found
  // inside "--engine". For "update -e podman" followed by the word being typed, "-e" is dropped as
  // a flag and "podman" as its value, which leaves the path "update".
  out << "# bash completion for kiv-installer\n"
         "_kiv_installer() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} path='' i w\n"
         "  local takes=' --set -e --engine "
      << Words(fileFlags) << " " << Words(valueFlags)
      << " '\n"
         "  # The command words given so far: flags and their values left out.\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    w=${COMP_WORDS[i]}\n"
         "    [[ $takes == *\" ${COMP_WORDS[i-1]} \"* ]] && continue\n"
         "    case $w in -*) ;; *) path=\"${path:+$path }$w\" ;; esac\n"
         "  done\n"
         "  case $prev in\n";
  std::vector<std::string> paths;
  for (const auto &p : setPaths) {
    if (PlainWord(p)) {
      // The completion ends in "=" and nospace keeps the cursor there, ready for the value.
      paths.push_back(p + "=");
    }
  }
  out << "    --set) compopt -o nospace 2>/dev/null\n"
         "      mapfile -t COMPREPLY < <(compgen -W '"
      << Words(paths)
      << "' -- \"$cur\"); return ;;\n"
         "    -e|--engine) mapfile -t COMPREPLY < <(compgen -W 'docker podman' -- \"$cur\"); "
         "return ;;\n";
  // An empty list must write no case at all: a bare ")" without a pattern is a syntax error that
  // would break the whole script.
  if (!fileFlags.empty()) {
    std::string pattern;
    for (const auto &f : fileFlags) {
      pattern += (pattern.empty() ? "" : "|") + f;
    }
    out << "    " << pattern << ") mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); return ;;\n";
  }
  if (!valueFlags.empty()) {
    std::string pattern;
    for (const auto &f : valueFlags) {
      pattern += (pattern.empty() ? "" : "|") + f;
    }
    out << "    " << pattern << ") COMPREPLY=(); return ;;\n";
  }
  out << "  esac\n"
         "  local words files=0\n"
         "  case $path in\n";
  // Writes one case that maps a command path to its subcommands and flags. The path is quoted
  // because it holds blanks for nested commands, and the root's empty path becomes ''.
  auto casePath = [&](const CLI::App *cmd, const std::string &pathText) {
    std::vector<std::string> words;
    for (const CLI::App *sub : NamedCommands(cmd)) {
      words.push_back(sub->get_name());
    }
    for (const FlagHelp &flag : HelpFormatter::Flags(cmd)) {
      for (const auto &name : flag.names) {
        if (PlainWord(name)) {
          words.push_back(name);
        }
      }
    }
    // A command that takes a file after its flags ("support-bundle FILE") completes file names.
    bool file = false;
    // Only an option that is purely positional counts; one that can also be given by a flag name
    // does not turn on file names.
    for (const CLI::Option *opt : cmd->get_options()) {
      file = file || (opt->get_positional() && !opt->nonpositional());
    }
    out << "    " << (pathText.empty() ? "''" : "'" + pathText + "'") << ") words='" << Words(words)
        << "'" << (file ? " files=1" : "") << " ;;\n";
  };
  casePath(root, "");
  for (const CLI::App *cmd : commands) {
    std::string path = ManualCommandPath(cmd);
    // Drops the root's name, as the script collects its path from the word after the program: "r a
    // b" becomes "a b".
    path = path.substr(path.find(' ') + 1);
    casePath(cmd, path);
  }
  // An unknown path offers no words. File names are appended after the words already found,
  // starting at the current array length, and are left out once the user has begun a flag.
  out << "    *) words='' ;;\n"
         "  esac\n"
         "  mapfile -t COMPREPLY < <(compgen -W \"$words\" -- \"$cur\")\n"
         "  if [ $files = 1 ] && [[ $cur != -* ]]; then\n"
         "    mapfile -t -O ${#COMPREPLY[@]} COMPREPLY < <(compgen -f -- \"$cur\")\n"
         "  fi\n"
         "}\n"
         "complete -F _kiv_installer kiv-installer\n";
  return out.str();
}

} // namespace kiv::cmd
