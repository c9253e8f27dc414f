#pragma once

#include <string>
#include <vector>

namespace kiv::cmd {

/// Whether the arguments ask for a run that changes nothing: `status`, or any command with
/// `--check` or `--render-only`.
bool ChangesNothing(const std::vector<std::string> &args);

/// Runs one command of the installer on the process arguments and returns the exit status.
int Main(int argc, char **argv);

} // namespace kiv::cmd
