#include "cmd/root.h"

#include <algorithm>
#include <exception>

#include "app/config/config.h"
#include "app/config/secrets.h"
#include "app/log/logger.h"
#include "cmd/flags.h"
#include "cmd/flows.h"
#include "cmd/run_progress.h"
#include "cmd/station_lock.h"

namespace kiv::cmd {

namespace {

// Two runs changing the engine, its configuration and the station's files at once would undo
// each other's work, so the commands that change the station take turns.
std::function<void()> WithStationLock(void (*flow)(), bool (*before)() = nullptr) {
  return [flow, before] {
    // A terminal's Ctrl-C, a dropped session or a service manager's stop would otherwise kill
    // the run between two steps and leave the station in a state nobody is told about.
    CatchInterrupts("the run ends after its current step");
    // What can be refused without the station is refused before another run is kept waiting.
    if (before != nullptr && !before()) {
      return;
    }
    if (auto lock = StationLock::Take()) {
      flow();
    }
  };
}

} // namespace

Flows DefaultFlows() {
  return Flows{
      .postParse = [](config::Configuration &cfg) { return config::PostParse(cfg); },
      .install = WithStationLock(runInstall, ImagesArchiveAcceptable),
      .uninstall = WithStationLock(runUninstall),
      .start = WithStationLock(runStart),
      .stop = WithStationLock(runStop),
      .sanity = runSanity,
      .list = runList,
      .status = runStatus,
      .supportBundle = runSupportBundle,
      .imagesSave = runImagesSave,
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
                                  const std::string &longHelp, Handler handler, CLI::App *parent) {
  CLI::App *cmd = newCommand(parent == nullptr ? *root_ : *parent, name, shortHelp, longHelp);
  handlers_[cmd] = std::move(handler);
  return cmd;
}

CLI::App *CommandTree::AddGroupCommand(const std::string &name, const std::string &shortHelp,
                                       const std::string &longHelp) {
  CLI::App *cmd = newCommand(*root_, name, shortHelp, longHelp);
  // One of its commands per run; a second command word is an unexpected argument.
  cmd->require_subcommand(0, 1);
  return cmd;
}

CLI::App *CommandTree::newCommand(CLI::App &parent, const std::string &name,
                                  const std::string &shortHelp, const std::string &longHelp) {
  CLI::App *cmd = parent.add_subcommand(name, shortHelp);
  cmd->set_help_flag("-h,--help", "help for " + name);
  formatter_->SetLongHelp(cmd, longHelp);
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
    // "-tSECRET" names the flag by its letter alone.
    return "unknown flag: " + (arg[1] == '-' ? arg.substr(0, arg.find('=')) : arg.substr(0, 2));
  }
  return "unknown command \"" + arg + "\" for \"" + CommandPath(chosen) + "\"";
}

const CLI::Option *FindOption(const CLI::App &cmd, const std::string &name, bool shortName) {
  for (const CLI::Option *opt : cmd.get_options()) {
    if (shortName ? opt->check_sname(name) : opt->check_lname(name)) {
      return opt;
    }
  }
  return nullptr;
}

bool TakesValue(const CLI::Option *opt) {
  return opt != nullptr && opt->get_items_expected_max() > 0;
}

// Returns the sub-command named by the first word that is no flag (the root names none),
// and where that word is.
const CLI::App *NamedCommand(const CLI::App &root, const std::vector<std::string> &args,
                             size_t *at) {
  auto word = std::find_if(args.begin(), args.end(),
                           [](const std::string &a) { return a.empty() || a[0] != '-'; });
  if (word == args.end()) {
    return nullptr;
  }
  auto named = root.get_subcommands([&](const CLI::App *sub) { return sub->get_name() == *word; });
  *at = static_cast<size_t>(word - args.begin());
  if (named.empty()) {
    return nullptr;
  }
  // A command that groups others ("images save"): the next word names the one meant.
  const CLI::App *chosen = named.front();
  while (!chosen->get_subcommands({}).empty() && *at + 1 < args.size()) {
    auto sub =
        chosen->get_subcommands([&](const CLI::App *s) { return s->get_name() == args[*at + 1]; });
    if (sub.empty()) {
      break;
    }
    chosen = sub.front();
    ++*at;
  }
  return chosen;
}

// The parser misreads a few spellings of a value given after "=", so they are spelled out
// before it sees them:
// - "-t=TOKEN" means "TOKEN", as "--token=TOKEN" does; the parser would keep the "=".
// - "--proxy=" is the empty text (how a shell passes --proxy="", how a saved proxy is dropped);
//   the parser would take the next word, even another flag, as the value.
// - "--purge=" is no true/false value (a script's --purge=$EMPTY); the parser would take it as
//   true. It is refused with the message of any other bad value.
// Only words in flag position are rewritten: a word that is another flag's value stays as typed.
std::vector<std::string>
WithAssignmentsSpelledOut(const CLI::App &cmd, const std::vector<std::string> &args, size_t first) {
  std::vector<std::string> out(args.begin(), args.begin() + static_cast<long>(first));
  bool valueNext = false;
  bool flagsEnded = false;
  for (size_t i = first; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (flagsEnded || valueNext) {
      valueNext = false;
      out.push_back(arg);
      continue;
    }
    if (arg == "--") {
      flagsEnded = true;
    } else if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      const CLI::Option *opt =
          FindOption(cmd, arg.substr(2, eq == std::string::npos ? eq : eq - 2), false);
      if (eq == std::string::npos) {
        valueNext = TakesValue(opt);
      } else if (eq + 1 == arg.size() && opt != nullptr) {
        if (TakesValue(opt)) {
          out.push_back(arg.substr(0, eq));
          out.emplace_back();
          continue;
        }
        if (opt->get_type_name() == "bool") {
          throw CLI::ConversionError(NotBooleanMessage(arg.substr(0, eq), ""));
        }
      }
    } else if (arg.size() >= 2 && arg[0] == '-' &&
               TakesValue(FindOption(cmd, arg.substr(1, 1), true))) {
      if (arg.size() == 2) {
        valueNext = true;
      } else if (arg.size() > 3 && arg[2] == '=') {
        out.push_back(arg.substr(0, 2) + arg.substr(3));
        continue;
      }
    }
    out.push_back(arg);
  }
  return out;
}

} // namespace

CLI::App *CommandTree::Chosen() const {
  CLI::App *app = root_.get();
  for (auto chosen = app->get_subcommands(); !chosen.empty(); chosen = app->get_subcommands()) {
    app = chosen.front();
  }
  return app;
}

bool CommandTree::Execute(const std::vector<std::string> &args, std::ostream &out,
                          std::ostream &err, std::string *usageError) {
  size_t at = 0;
  const CLI::App *named = NamedCommand(*root_, args, &at);
  // Until the parser has run, the usage to show is that of the command the line names.
  bool parsing = false;
  auto usage = [&] { return formatter_->Usage(parsing ? Chosen() : named ? named : root_.get()); };
  try {
    std::vector<std::string> spelled =
        named == nullptr ? args : WithAssignmentsSpelledOut(*named, args, at + 1);
    // The parser pops from the back.
    std::vector<std::string> reversed(spelled.rbegin(), spelled.rend());
    parsing = true;
    root_->parse(reversed);
  } catch (const CLI::CallForHelp &) {
    out << Help(*Chosen());
    return true;
  } catch (const CLI::CallForAllHelp &) {
    out << Help(*Chosen());
    return true;
  } catch (const CLI::ExtrasError &) {
    *usageError =
        config::RedactKnownSecrets(cfg_, DescribeExtra(*Chosen(), root_->remaining(true)));
    err << "Error: " << *usageError << "\n" << usage();
    return false;
  } catch (const CLI::ParseError &e) {
    *usageError = config::RedactKnownSecrets(cfg_, e.what());
    err << "Error: " << *usageError << "\n" << usage();
    return false;
  } catch (const std::exception &e) {
    // Nothing else is expected from the parser; still, no exception leaves the command line.
    *usageError = config::RedactKnownSecrets(cfg_, e.what());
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
  AddStatusCommand(*tree);
  AddSupportBundleCommand(*tree);
  AddImagesCommand(*tree);
  return tree;
}

} // namespace kiv::cmd
