#pragma once

#include <string>
#include <vector>

#include "app/engine/context.h"
#include "app/engine/version_check.h"
#include "app/host/process_runner.h"
#include "app/log/logger.h"

namespace kiv::engine {

/// Runs a host tool under the context's deadline (none when `ctx` is null). The runner starts
/// it as the leader of a process group of its own and kills the whole group at the deadline, so
/// that whatever the tool started dies with it.
host::ProcessResult RunTool(const Context *ctx, std::vector<std::string> argv,
                            const std::string &workingDirectory);

/// How a run failed: the runner's reason, else the exit status.
std::string ToolFailure(const host::ProcessResult &r);

/// Standard output followed by standard error.
std::string ToolOutput(const host::ProcessResult &r);

/// Checks that `<engine> compose` runs and that `<engine> compose version --short` is at least
/// `minimum` (compared under the name "<engine> compose").
bool CheckComposeTool(const std::string &engine, const std::string &minimum,
                      const VersionComparer &compare);

/// Runs a compose command in the installation directory. On failure logs, at `level`,
/// "<engine> compose <action> failed: <failure>" and then "<engine> compose output: <output>".
bool RunComposeTool(const Context &ctx, std::vector<std::string> argv,
                    const std::string &workingDirectory, const std::string &engine,
                    const std::string &action, log::Level level);

/// Runs one `systemctl` command; on failure logs the error "failed <what>: <failure>\n<output>".
bool RunSystemctl(const Context &ctx, std::vector<std::string> args, const std::string &what);

} // namespace kiv::engine
