#pragma once

namespace kiv::cmd {

/// Runs one command of the installer on the process arguments and returns the exit status.
int Main(int argc, char **argv);

} // namespace kiv::cmd
