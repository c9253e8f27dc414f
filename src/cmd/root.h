#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/config/configuration.h"
#include "cmd/help_formatter.h"

namespace kiv::cmd {

/// What the command handlers call; replaceable so that tests observe the dispatch.
struct Flows {
  std::function<bool(config::Configuration &)> postParse;
  std::function<void()> install;
  std::function<void()> uninstall;
  std::function<void()> start;
  std::function<void()> stop;
  std::function<void()> sanity;
  std::function<void(std::ostream &)> list;
  std::function<void(std::ostream &)> status;
  std::function<void(const std::string &file)> supportBundle;
  /// Writes the station's images into one archive.
  std::function<void(const std::string &file)> imagesSave;
};

/// Returns the real flows and the real post-parse completion of the configuration.
Flows DefaultFlows();

/// The installer's command tree: the root command, its sub-commands and their handlers.
class CommandTree {
public:
  using Handler = std::function<void(std::ostream &out)>;

  CommandTree(config::Configuration &cfg, Flows flows);

  /// Parses the arguments (program name excluded) into the configuration and runs the chosen
  /// command's handler; returns false with the parser's message on a usage error, after
  /// writing the error and the command's usage to `err`. Help goes to `out`.
  bool Execute(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
               std::string *usageError);

  /// Returns the root command.
  CLI::App &Root() { return *root_; }
  /// Returns the configuration the flags are bound to.
  config::Configuration &Config() { return cfg_; }
  /// Returns the handlers' flows.
  const Flows &GetFlows() const { return flows_; }

  /// Adds a sub-command with its short help (in the command list), long help (on its own
  /// help page) and handler; below `parent` when given, else below the root.
  CLI::App *AddCommand(const std::string &name, const std::string &shortHelp,
                       const std::string &longHelp, Handler handler, CLI::App *parent = nullptr);
  /// Adds a command that only groups sub-commands; given alone it shows its help.
  CLI::App *AddGroupCommand(const std::string &name, const std::string &shortHelp,
                            const std::string &longHelp);

  /// Returns the help page of a command.
  std::string Help(const CLI::App &app) const { return formatter_->make_help(&app, "", {}); }
  /// Returns the formatter of the help pages (the manual page shows the same texts).
  const HelpFormatter &Formatter() const { return *formatter_; }

private:
  CLI::App *Chosen() const;
  CLI::App *newCommand(CLI::App &parent, const std::string &name, const std::string &shortHelp,
                       const std::string &longHelp);

  config::Configuration &cfg_;
  Flows flows_;
  std::shared_ptr<HelpFormatter> formatter_;
  std::unique_ptr<CLI::App> root_;
  std::map<const CLI::App *, Handler> handlers_;
};

/// Returns a handler that completes the configuration (`PostParse`) and then runs the flow;
/// the flow is skipped when completion fails, whose error has been logged already.
CommandTree::Handler AfterPostParse(CommandTree &tree, std::function<void()> flow);

/// Builds the command tree with every flag bound to the configuration and defaulted from it.
std::unique_ptr<CommandTree> Init(config::Configuration &cfg, Flows flows = DefaultFlows());

// One per sub-command, in the order they are added to the root.
void AddInstallCommand(CommandTree &tree);
void AddUninstallCommand(CommandTree &tree);
void AddUpdateCommand(CommandTree &tree);
void AddSanityCommand(CommandTree &tree);
void AddListCommand(CommandTree &tree);
void AddStartCommand(CommandTree &tree);
void AddStopCommand(CommandTree &tree);
void AddStatusCommand(CommandTree &tree);
void AddSupportBundleCommand(CommandTree &tree);
void AddImagesCommand(CommandTree &tree);

} // namespace kiv::cmd
