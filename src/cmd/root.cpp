#include "cmd/root.h"

#include <exception>

#include "app/config/config.h"
#include "cmd/flows.h"

namespace kiv::cmd {

Flows DefaultFlows() {
  return Flows{
      .postParse = [](config::Configuration &cfg) { return config::PostParse(cfg); },
      .install = runInstall,
      .uninstall = runUninstall,
      .start = runStart,
      .stop = runStop,
      .sanity = runSanity,
      .list = runList,
  };
}

CommandTree::CommandTree(config::Configuration &cfg, Flows flows)
    : cfg_(cfg), flows_(std::move(flows)), formatter_(std::make_shared<HelpFormatter>()),
      root_(std::make_unique<CLI::App>("KIV station installer", "kiv-installer")) {
  root_->formatter(formatter_);
  formatter_->SetLongHelp(root_.get(), "Kivora station installer.");
  root_->set_help_flag("-h,--help", "help for kiv-installer");
  // One command per run; a second command word is an unexpected argument.
  root_->require_subcommand(0, 1);
}

CLI::App *CommandTree::AddCommand(const std::string &name, const std::string &shortHelp,
                                  const std::string &longHelp, Handler handler) {
  CLI::App *cmd = root_->add_subcommand(name, shortHelp);
  cmd->set_help_flag("-h,--help", "help for " + name);
  formatter_->SetLongHelp(cmd, longHelp);
  handlers_[cmd] = std::move(handler);
  return cmd;
}

namespace {

std::string CommandPath(const CLI::App &app) {
  return app.get_parent() == nullptr ? app.get_name()
                                     : CommandPath(*app.get_parent()) + " " + app.get_name();
}

// Names the first argument nobody took. A flag's value after "=" is left out: a mistyped
// credential flag must not carry its secret into the error line and the log.
std::string DescribeExtra(const CLI::App &chosen, const std::vector<std::string> &extras) {
  if (extras.empty()) {
    return "unexpected arguments";
  }
  const std::string &arg = extras.front();
  if (arg.size() > 1 && arg[0] == '-') {
    return "unknown flag: " + arg.substr(0, arg.find('='));
  }
  return "unknown command \"" + arg + "\" for \"" + CommandPath(chosen) + "\"";
}

} // namespace

CLI::App *CommandTree::Chosen() const {
  auto chosen = root_->get_subcommands();
  return chosen.empty() ? root_.get() : chosen.front();
}

bool CommandTree::Execute(const std::vector<std::string> &args, std::ostream &out,
                          std::ostream &err, std::string *usageError) {
  std::vector<std::string> reversed(args.rbegin(), args.rend()); // the parser pops from the back
  try {
    root_->parse(reversed);
  } catch (const CLI::CallForHelp &) {
    out << Help(*Chosen());
    return true;
  } catch (const CLI::CallForAllHelp &) {
    out << Help(*Chosen());
    return true;
  } catch (const CLI::ExtrasError &) {
    *usageError = DescribeExtra(*Chosen(), root_->remaining(true));
    err << "Error: " << *usageError << "\n" << formatter_->Usage(Chosen());
    return false;
  } catch (const CLI::ParseError &e) {
    *usageError = e.what();
    err << "Error: " << *usageError << "\n" << formatter_->Usage(Chosen());
    return false;
  } catch (const std::exception &e) {
    // Nothing else is expected from the parser; still, no exception leaves the command line.
    *usageError = e.what();
    err << "Error: " << *usageError << "\n";
    return false;
  }
  CLI::App *chosen = Chosen();
  auto handler = handlers_.find(chosen);
  if (handler == handlers_.end()) {
    out << Help(*chosen);
    return true;
  }
  handler->second(out);
  return true;
}

CommandTree::Handler AfterPostParse(CommandTree &tree, std::function<void()> flow) {
  return [&tree, flow = std::move(flow)](std::ostream &) {
    if (tree.GetFlows().postParse(tree.Config())) {
      flow();
    }
  };
}

std::unique_ptr<CommandTree> Init(config::Configuration &cfg, Flows flows) {
  auto tree = std::make_unique<CommandTree>(cfg, std::move(flows));
  AddInstallCommand(*tree);
  AddUninstallCommand(*tree);
  AddUpdateCommand(*tree);
  AddSanityCommand(*tree);
  AddListCommand(*tree);
  AddStartCommand(*tree);
  AddStopCommand(*tree);
  return tree;
}

} // namespace kiv::cmd
