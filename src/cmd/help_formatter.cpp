#include "cmd/help_formatter.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace kiv::cmd {

namespace {

std::string CommandPath(const CLI::App *app) {
  std::string path = app->get_name();
  for (const CLI::App *p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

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

// The left column of a flag line: "-e, --engine string" or "    --activate".
std::string FlagColumn(const CLI::Option *opt) {
  std::string shortName;
  if (!opt->get_snames().empty()) {
    shortName = "-" + opt->get_snames().front() + ", ";
  }
  std::string column =
      (shortName.empty() ? std::string(4, ' ') : shortName) + "--" + opt->get_lnames().front();
  const std::string &type = opt->get_type_name();
  if (!type.empty() && type != "bool") {
    column += " " + type;
  }
  return column;
}

std::string DefaultSuffix(const CLI::Option *opt) {
  const std::string &value = opt->get_default_str();
  if (value.empty()) {
    return "";
  }
  if (opt->get_type_name() == "string") {
    return " (default " + Quote(value) + ")";
  }
  return " (default " + value + ")";
}

} // namespace

void HelpFormatter::SetLongHelp(const CLI::App *app, std::string text) {
  longHelp_[app] = std::move(text);
}

std::string HelpFormatter::make_help(const CLI::App *app, std::string, CLI::AppFormatMode) const {
  std::string out;
  auto it = longHelp_.find(app);
  out += it != longHelp_.end() ? it->second : app->get_description();
  out += "\n\n";
  return out + Usage(app);
}

std::string HelpFormatter::Usage(const CLI::App *app) const {
  std::ostringstream out;
  std::string path = CommandPath(app);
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
      out << "  " << sub->get_name() << std::string(width - sub->get_name().size() + 3, ' ')
          << sub->get_description() << "\n";
    }
  }

  std::vector<const CLI::Option *> visible;
  for (const CLI::Option *opt : app->get_options()) {
    if (!opt->get_group().empty() && !opt->get_lnames().empty() && opt != app->get_help_ptr()) {
      visible.push_back(opt);
    }
  }
  if (app->get_help_ptr() != nullptr) {
    visible.push_back(app->get_help_ptr());
  }
  if (!visible.empty()) {
    size_t width = 0;
    for (const CLI::Option *opt : visible) {
      width = std::max(width, FlagColumn(opt).size());
    }
    out << "\nFlags:\n";
    for (const CLI::Option *opt : visible) {
      std::string column = FlagColumn(opt);
      out << "  " << column << std::string(width - column.size() + 3, ' ') << opt->get_description()
          << DefaultSuffix(opt) << "\n";
    }
  }

  if (!subcommands.empty()) {
    out << "\nUse \"" << path << " [command] --help\" for more information about a command.\n";
  }
  return out.str();
}

} // namespace kiv::cmd
