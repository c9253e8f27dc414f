/*
 * Declares the command-line options on CLI11 commands and ties them to fields of the
 * configuration. The callbacks write through references, so the configuration must outlive the
 * commands. Defaults shown in the help are read when an option is added, so the configuration has
 * to be loaded before that. During parsing each occurrence writes its field at once, and a value
 * that cannot be converted is reported by throwing CLI::ConversionError.
 */
#include "cmd/flags.h"

#include <memory>

#include "app/config/set_values.h"
#include "app/text/text_util.h"
#include "cmd/change_plan.h"
#include "cmd/flag_types.h"

namespace kiv::cmd {

namespace {

// Every flag takes effect the moment it is parsed, in command-line order, because --staging and
// --hq apply configuration layers that must see the flags given before them.
CLI::Option *Configure(CLI::Option *opt, const std::string &typeName) {
  // With trigger_on_parse the callback runs for each occurrence: "--engine docker --engine podman"
  // writes the field twice and leaves podman. The callbacks read res.back(), the value just given.
  return opt->type_name(typeName)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->trigger_on_parse();
}

// The callback owns a copy of the flag object, which still refers to the same configuration. It is
// mutable because Set is not const.
CLI::Option *AddHqFlag(CLI::App &cmd, config::Configuration &cfg) {
  HqFlag flag(cfg);
  auto *opt = cmd.add_option(
      "--hq", [flag](const CLI::results_t &res) mutable { return flag.Set(res.back()); },
      "select synthetics headquarters");
  Configure(opt, flag.Type())->expected(1)->default_str(flag.String());
  return opt;
}

// The exception is one of CLI11's parse errors, so it can be caught together with the parser's
// own.
[[noreturn]] void ThrowNotBoolean(const std::string &flag, const std::string &text) {
  throw CLI::ConversionError(NotBooleanMessage(flag, text));
}

// Turns "-e,--engine" into "--engine". The long name must be present and come last: without "--"
// the substr call throws std::out_of_range.
std::string LongName(const std::string &names) {
  return names.substr(names.find("--"));
}

} // namespace

std::string NotBooleanMessage(const std::string &flag, const std::string &text) {
  // The parser's own conversion message does not name every flag; this one does.
  return "invalid argument \"" + text + "\" for \"" + flag + "\" flag: not a boolean";
}

// The field is held by reference and must live as long as the command.
CLI::Option *AddStringFlag(CLI::App &cmd, const std::string &names, std::string &field,
                           const std::string &help, ShowDefault show) {
  auto *opt = cmd.add_option(
      names,
      [&field](const CLI::results_t &res) {
        field = res.back();
        return true;
      },
      help);
  Configure(opt, "string")->expected(1);
  // Copies the field's present value into the help; later changes to the field do not show there.
  // Fields with secrets are added with ShowDefault::No to stay out of it.
  if (show == ShowDefault::Yes) {
    opt->default_str(field);
  }
  return opt;
}

CLI::Option *AddBoolFlag(CLI::App &cmd, const std::string &names, bool &field,
                         const std::string &help) {
  auto *opt = cmd.add_option(
      names,
      [&field, flag = LongName(names)](const CLI::results_t &res) {
        if (!text::ParseBool(res.back(), &field)) {
          ThrowNotBoolean(flag, res.back());
        }
        return true;
      },
      help);
  // expected(0) makes it a flag: alone it yields "true", "--name=value" passes the value.
  Configure(opt, "bool")->expected(0);
  // Only a true default is shown, so a flag that is off gets no default text in the help.
  if (field) {
    opt->default_str("true");
  }
  return opt;
}

void AddInstallFlags(CLI::App &cmd, config::Configuration &cfg) {
  AddStringFlag(cmd, "-e,--engine", cfg.type.engine, "engine type (docker or podman)");
  // An empty group hides the flag from the help while it is still parsed.
  AddBoolFlag(cmd, "--public", cfg.type.isPublic, "only for public checkpoints")->group("");
}

void AddUpdateFlags(CLI::App &cmd, config::Configuration &cfg) {
  AddBoolFlag(cmd, "--activate", cfg.Activate, "activate station after successfull installation");
  AddBoolFlag(cmd, "--debug", cfg.Debug, "add the extra debugging container");
  // The automatic default is turned off and one without user name and password is set instead,
  // since a proxy URL may carry both. The field itself keeps the whole URL.
  AddStringFlag(cmd, "--proxy", cfg.network.proxy.url,
                "use proxy to access KIV services such as API or registry servers. The URL "
                "format is <scheme>://<host>:<port>",
                ShowDefault::No)
      ->default_str(UrlWithoutUserInfo(cfg.network.proxy.url));
  AddStringFlag(cmd, "--proxy-username", cfg.network.proxy.username, "Proxy username");
  AddStringFlag(cmd, "--proxy-password", cfg.network.proxy.password, "Proxy password",
                ShowDefault::No);
  AddBoolFlag(cmd, "--kerberos", cfg.network.kerberos, "use kerberos authentication");
  AddBoolFlag(cmd, "--purge", cfg.Purge, "remove obsolete docker images");
  AddBoolFlag(cmd, "--synthetics", cfg.type.synthetics, "install synthetics monitoring station");
  AddHqFlag(cmd, cfg);
  AddBoolFlag(cmd, "--kiv", cfg.type.kiv, "install KIV classic monitoring station");
  AddStringFlag(cmd, "-n,--environment", cfg.type.environment,
                "environment type (development or production)");
  AddStringFlag(cmd, "-o,--one-time-token", cfg.station.oneTimeToken,
                "one time token for the initial identity certificate setup", ShowDefault::No);
}

void AddTokenFlags(CLI::App &cmd, config::Configuration &cfg) {
  AddStringFlag(cmd, "-t,--token", cfg.station.token, "One-time authorization token",
                ShowDefault::No);
}

void AddStagingFlags(CLI::App &cmd, config::Configuration &cfg) {
  StagingFlag flag(cfg);
  auto *opt = cmd.add_option(
      "--staging",
      [flag](const CLI::results_t &res) mutable {
        // False means only that the text is no boolean. A failure to load the staging endpoints
        // still returns true, so it does not end up as a usage error here.
        if (!flag.Set(res.back())) {
          ThrowNotBoolean("--staging", res.back());
        }
        return true;
      },
      "use staging environment");
  Configure(opt, flag.Type())->expected(0)->group("");
}

void AddRenderFlags(CLI::App &cmd, config::Configuration &cfg) {
  AddStringFlag(cmd, "--render-only", cfg.RenderOnly,
                "write the files the station would get into this directory and change nothing "
                "else");
  AddBoolFlag(cmd, "--check", cfg.Check,
              "print what the run would change, below each file the lines that change, and "
              "change nothing (exit status 0: nothing, 2: something, 1: error)");
  // The size named in the help comes from the constant that PlanJson applies, 65536 / 1024 = 64,
  // so the two cannot drift apart.
  AddBoolFlag(cmd, "--json", cfg.CheckJson,
              "with --check: print one JSON document, each change with its diff and, when both "
              "are at most " +
                  std::to_string(kPlanTextLimit / 1024) +
                  " KiB, the file's whole texts before and after");
}

// Only stores the two texts; neither the archive nor the form of the checksum is looked at during
// parsing.
void AddImagesFlags(CLI::App &cmd, config::Configuration &cfg) {
  AddStringFlag(cmd, "--images", cfg.ImagesArchive,
                "load the images from this archive (made by 'images save') instead of the "
                "registry; images it lacks are still pulled");
  AddStringFlag(cmd, "--images-sha256", cfg.ImagesSha256,
                "refuse the --images archive unless its SHA-256 is this one, as 'images save' "
                "printed it on the saving host");
}

namespace {

CLI::Option *AddSecondsFlag(CLI::App &cmd, const std::string &name, int64_t &field,
                            const std::string &help) {
  // The name is captured by copy, because the callback runs long after this function's argument is
  // gone.
  auto *opt = cmd.add_option(
      name,
      [&field, name](const CLI::results_t &res) {
        int64_t seconds = 0;
        // Parsed into a local first, so a bad value leaves the field as it was.
        if (!text::ParseSeconds(res.back(), &seconds)) {
          throw CLI::ConversionError("invalid argument \"" + res.back() + "\" for \"" + name +
                                     "\" flag: not a number of seconds");
        }
        field = seconds;
        return true;
      },
      help);
  Configure(opt, "seconds")->expected(1)->default_str(std::to_string(field));
  return opt;
}

} // namespace

void AddWaitFlags(CLI::App &cmd, config::Configuration &cfg) {
  AddSecondsFlag(cmd, "--wait-settle", cfg.WaitSettle,
                 "seconds every container must run without a restart, an exit or a failed "
                 "health check before the station counts as up");
  AddSecondsFlag(cmd, "--wait-timeout", cfg.WaitTimeout,
                 "seconds the started station has to come up before the run fails (and an "
                 "update puts the previous station back)");
}

// For a command that does not use AddUpdateFlags, which adds the same flag: CLI11 throws when one
// name is added twice to a command.
void AddHqFlags(CLI::App &cmd, config::Configuration &cfg) {
  AddHqFlag(cmd, cfg);
}

void AddValueFlags(CLI::App &cmd, config::Configuration &cfg) {
  // The first occurrence replaces the loaded list, later ones append; an element is never
  // split, so a value may hold commas.
  auto replaced = std::make_shared<bool>(false);
  // The marker is shared by both callbacks, so whichever flag comes first drops the loaded list
  // and the other then appends. With a=1 loaded, "--set b=2" and then a file holding c=3 leave b=2
  // and c=3.
  auto *opt = cmd.add_option(
      "--set",
      [&cfg, replaced](const CLI::results_t &res) {
        if (!*replaced) {
          cfg.Values.clear();
          *replaced = true;
        }
        cfg.Values.push_back(res.back());
        return true;
      },
      "set values on the command line (can specify multiple or separate values with commas: "
      "key1=val1,key2=val2)");
  Configure(opt, "stringArray")->expected(1);
  auto *file = cmd.add_option(
      "--set-file",
      [&cfg, replaced](const CLI::results_t &res) {
        std::vector<std::string> values;
        std::string why;
        // Read before the list is touched, so an unreadable file does not cost the loaded values.
        if (!config::ReadSetFile(res.back(), &values, &why)) {
          throw CLI::ConversionError("invalid argument for \"--set-file\" flag: " + why);
        }
        // This happens even when the file yields no values, so an empty file given first clears
        // the loaded list.
        if (!*replaced) {
          cfg.Values.clear();
          *replaced = true;
        }
        cfg.Values.insert(cfg.Values.end(), values.begin(), values.end());
        return true;
      },
      "set values from a file, one key=value a line; the file must be root's with mode 0600");
  Configure(file, "string")->expected(1);
}

// Adds --purge as AddUpdateFlags does, so one command can take only one of the two sets.
void AddUninstallFlags(CLI::App &cmd, config::Configuration &cfg) {
  AddBoolFlag(cmd, "--purge", cfg.Purge, "remove docker images, asset folders");
  AddBoolFlag(cmd, "--offline", cfg.Offline,
              "run uninstall without reporting the station status back to the KIV");
}

// The flag still works when given; a name the command does not have is ignored.
void HideFlag(CLI::App &cmd, const std::string &name) {
  if (auto *opt = cmd.get_option_no_throw(name)) {
    opt->group("");
  }
}

std::string UrlWithoutUserInfo(std::string_view url) {
  size_t authority = url.find("://");
  authority = authority == std::string_view::npos ? 0 : authority + 3;
  std::string_view rest = url.substr(authority);
  // Stopping at "/", "?" or "#" keeps an "@" in the path from being taken for the end of the user
  // part. The last "@" is used because a password may hold one unencoded.
  size_t at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
  if (at == std::string_view::npos) {
    // A password holding an unencoded "/", "?" or "#" ends the authority early: cut up to the
    // last "@" then, since showing too little beats showing the password.
    at = rest.rfind('@');
    if (at == std::string_view::npos) {
      return std::string(url);
    }
  }
  return std::string(url.substr(0, authority)) + std::string(rest.substr(at + 1));
}

} // namespace kiv::cmd
