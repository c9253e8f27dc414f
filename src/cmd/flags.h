#pragma once

#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "app/config/configuration.h"

namespace kiv::cmd {

/// Whether a flag's help line shows the loaded value as its default.
enum class ShowDefault { Yes, No };

/// Adds a text flag bound to a field; the field keeps its loaded value unless the flag is given.
CLI::Option *AddStringFlag(CLI::App &cmd, const std::string &names, std::string &field,
                           const std::string &help, ShowDefault show = ShowDefault::Yes);

/// Adds a boolean flag bound to a field: given alone it means true, "--name=false" sets false.
CLI::Option *AddBoolFlag(CLI::App &cmd, const std::string &names, bool &field,
                         const std::string &help);

/// Returns the usage error of a true/false flag given a text that is no boolean spelling.
std::string NotBooleanMessage(const std::string &flag, const std::string &text);

/// Adds --engine and the hidden --public.
void AddInstallFlags(CLI::App &cmd, config::Configuration &cfg);
/// Adds the flags shared by install and update (proxy, kerberos, station kind, ...).
void AddUpdateFlags(CLI::App &cmd, config::Configuration &cfg);
/// Adds --token.
void AddTokenFlags(CLI::App &cmd, config::Configuration &cfg);
/// Adds the hidden --staging.
void AddStagingFlags(CLI::App &cmd, config::Configuration &cfg);
/// Adds `--render-only DIR`, `--check` and `--json` (install and update).
void AddRenderFlags(CLI::App &cmd, config::Configuration &cfg);
/// Adds `--images FILE` (install and update).
void AddImagesFlags(CLI::App &cmd, config::Configuration &cfg);
/// `--wait-settle` and `--wait-timeout`: how long install and update watch the started station.
void AddWaitFlags(CLI::App &cmd, config::Configuration &cfg);
/// Adds --hq.
void AddHqFlags(CLI::App &cmd, config::Configuration &cfg);
/// Adds --set, which collects every occurrence as one whole element.
void AddValueFlags(CLI::App &cmd, config::Configuration &cfg);
/// Adds the uninstall command's --purge and --offline.
void AddUninstallFlags(CLI::App &cmd, config::Configuration &cfg);

/// Removes a flag from the help listing; it keeps working.
void HideFlag(CLI::App &cmd, const std::string &name);

/// Returns a URL with its user information (user name and password) removed.
std::string UrlWithoutUserInfo(std::string_view url);

} // namespace kiv::cmd
