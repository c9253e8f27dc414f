#pragma once

#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace kiv::cmd {

/// One flag as its help shows it.
struct FlagHelp {
  std::vector<std::string> names; // "-e", "--engine"
  std::string valueType;          // "string", "seconds", ...; empty for a flag without value
  std::string description;        // with its default, as the help shows it
};

/// Writes a command's help: its long description, usage line, sub-commands and visible flags
/// with their defaults.
class HelpFormatter : public CLI::FormatterBase {
public:
  /// Remembers the text shown at the top of a command's own help page.
  void SetLongHelp(const CLI::App *app, std::string text);
  /// The text at the top of a command's own help page.
  std::string LongHelp(const CLI::App *app) const;
  /// The flags a command's help lists, in its order (help last).
  static std::vector<FlagHelp> Flags(const CLI::App *app);

  /// Returns the whole help page of a command.
  std::string make_help(const CLI::App *app, std::string name,
                        CLI::AppFormatMode mode) const override;

  /// Returns the help page without its long description (printed after a usage error).
  std::string Usage(const CLI::App *app) const;

private:
  std::map<const CLI::App *, std::string> longHelp_;
};

} // namespace kiv::cmd
