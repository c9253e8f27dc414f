#pragma once

#include <string>
#include <vector>

#include "cmd/root.h"

namespace kiv::cmd {

/// The manual page kiv-installer(8) in roff, made from the command tree with the texts of its
/// help pages, so that the two cannot tell different stories.
std::string ManualPage(CommandTree &tree, const std::string &version);

/// A bash completion script for the command tree: commands, each command's flags, the `--set`
/// paths (`setPaths`, as `list` prints them) and the engines.
std::string BashCompletion(CommandTree &tree, const std::vector<std::string> &setPaths);

} // namespace kiv::cmd
