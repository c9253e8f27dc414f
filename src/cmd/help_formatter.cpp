/*
 * Builds the help page of a CLI11 command from the options and sub-commands registered on it.
 * make_help puts the long text in front of Usage, which can also be printed alone. Usage lays out
 * the rows that Flags collects, measuring every row first so that the descriptions start in one
 * column. The only stored state is the map of long texts, keyed by the command's address; a
 * command without an entry shows its short description instead.
 */
#include "cmd/help_formatter.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace kiv::cmd {

namespace {

// Walks from the command up to the root and puts each parent's name in front: "save" below
// "images" below "app" gives "app images save".
std::string CommandPath(const CLI::App *app) {
  std::string path = app->get_name();
  for (const CLI::App *p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

// Escapes only quotes and backslashes, so a"b comes out as "a\"b"; line breaks pass through
// unchanged.
std::string Quote(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + "\"";
}

// The left column of a flag line: "-e, --engine string" or "    --activate" (one short and
// one long name at most, as every flag here has).
std::string FlagColumn(const FlagHelp &flag) {
  std::string shortName;
  std::string longName;
  for (const auto &name : flag.names) {
    std::string &slot = name.starts_with("--") ? longName : shortName;
    if (slot.empty()) {
      slot = name;
    }
  }
  // The four spaces are as wide as "-e, ", which keeps long names aligned whether or not a short
  // one precedes them. Flags admits only options with a long name, help aside.
  std::string column = (shortName.empty() ? std::string(4, ' ') : shortName + ", ") + longName;
  if (!flag.valueType.empty()) {
    column += " " + flag.valueType;
  }
  return column;
}

std::string DefaultSuffix(const CLI::Option *opt) {
  const std::string &value = opt->get_default_str();
  if (value.empty()) {
    return "";
  }
  // Text defaults are quoted, other types are not: a string abc gives (default "abc"), a seconds
  // value 30 gives (default 30).
  if (opt->get_type_name() == "string") {
    return " (default " + Quote(value) + ")";
  }
  return " (default " + value + ")";
}

} // namespace

void HelpFormatter::SetLongHelp(const CLI::App *app, std::string text) {
  longHelp_[app] = std::move(text);
}

std::string HelpFormatter::LongHelp(const CLI::App *app) const {
  auto it = longHelp_.find(app);
  return it != longHelp_.end() ? it->second : app->get_description();
}

std::vector<FlagHelp> HelpFormatter::Flags(const CLI::App *app) {
  std::vector<const CLI::Option *> visible;
  for (const CLI::Option *opt : app->get_options()) {
    // An empty group is how CLI11 marks a hidden option. Options without a long name, such as pure
    // positionals, are left out too, and help is held back so that it can be appended last.
    if (!opt->get_group().empty() && !opt->get_lnames().empty() && opt != app->get_help_ptr()) {
      visible.push_back(opt);
    }
  }
  if (app->get_help_ptr() != nullptr) {
    visible.push_back(app->get_help_ptr());
  }
  std::vector<FlagHelp> flags;
  for (const CLI::Option *opt : visible) {
    FlagHelp flag;
    for (const auto &s : opt->get_snames()) {
      flag.names.push_back("-" + s);
    }
    for (const auto &l : opt->get_lnames()) {
      flag.names.push_back("--" + l);
    }
    if (const std::string &type = opt->get_type_name(); !type.empty() && type != "bool") {
      flag.valueType = type;
    }
    flag.description = opt->get_description() + DefaultSuffix(opt);
    flags.push_back(std::move(flag));
  }
  return flags;
}

std::string HelpFormatter::make_help(const CLI::App *app, std::string, CLI::AppFormatMode) const {
  return LongHelp(app) + "\n\n" + Usage(app);
}

std::string HelpFormatter::Usage(const CLI::App *app) const {
  std::ostringstream out;
  std::string path = CommandPath(app);
  // Passing a filter makes CLI11 return the registered sub-commands rather than the parsed ones.
  // Nameless ones are option groups, not commands a user can type.
  auto subcommands =
      app->get_subcommands([](const CLI::App *sub) { return !sub->get_name().empty(); });

  out << "Usage:\n";
  if (subcommands.empty()) {
    std::string positionals;
    for (const CLI::Option *opt : app->get_options()) {
      if (opt->get_positional() && !opt->nonpositional()) {
        positionals += " [" + opt->get_name(true) + "]";
      }
    }
    out << "  " << path << " [flags]" << positionals << "\n";
  } else {
    out << "  " << path << " [command]\n";
  }

  if (!subcommands.empty()) {
    size_t width = 0;
    for (const CLI::App *sub : subcommands) {
      width = std::max(width, sub->get_name().size());
    }
    out << "\nAvailable Commands:\n";
    for (const CLI::App *sub : subcommands) {
      // Pads to the widest name plus three: beside "install" (7), "save" (4) gets 7 - 4 + 3 = 6
      // spaces.
      out << "  " << sub->get_name() << std::string(width - sub->get_name().size() + 3, ' ')
          << sub->get_description() << "\n";
    }
  }

  const std::vector<FlagHelp> flags = Flags(app);
  if (!flags.empty()) {
    size_t width = 0;
    for (const FlagHelp &flag : flags) {
      width = std::max(width, FlagColumn(flag).size());
    }
    out << "\nFlags:\n";
    for (const FlagHelp &flag : flags) {
      std::string column = FlagColumn(flag);
      out << "  " << column << std::string(width - column.size() + 3, ' ') << flag.description
          << "\n";
    }
  }

  if (!subcommands.empty()) {
    out << "\nUse \"" << path << " [command] --help\" for more information about a command.\n";
  }
  return out.str();
}

} // namespace kiv::cmd
