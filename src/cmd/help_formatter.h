#pragma once

#include <map>
#include <string>

#include <CLI/CLI.hpp>

namespace kiv::cmd {

/// Writes a command's help: its long description, usage line, sub-commands and visible flags
/// with their defaults.
class HelpFormatter : public CLI::FormatterBase {
public:
  /// Remembers the text shown at the top of a command's own help page.
  void SetLongHelp(const CLI::App *app, std::string text);

  /// Returns the whole help page of a command.
  std::string make_help(const CLI::App *app, std::string name,
                        CLI::AppFormatMode mode) const override;

  /// Returns the help page without its long description (printed after a usage error).
  std::string Usage(const CLI::App *app) const;

private:
  std::map<const CLI::App *, std::string> longHelp_;
};

} // namespace kiv::cmd
