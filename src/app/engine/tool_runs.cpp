/*
 * Starts host programs through the shared process runner and reduces their results to true or
 * false plus log lines. Compose actions and systemctl commands pass through `RunTool`, which
 * copies the context's deadline and interrupt setting into the request. The compose check goes to
 * the runner directly, so no context deadline applies to it.
 */
#include "app/engine/tool_runs.h"

#include "app/engine/rest/calls.h"

namespace kiv::engine {

host::ProcessResult RunTool(const Context *ctx, std::vector<std::string> argv,
                            const std::string &workingDirectory) {
  host::ProcessRequest request;
  request.argv = std::move(argv);
  request.workingDirectory = workingDirectory;
  if (ctx) {
    request.endsOnInterrupt = ctx->EndsOnInterrupt();
    if (auto left = ctx->Remaining()) {
      // A zero deadline would mean "no limit": an ended context still gets the shortest one.
      request.deadline = left->count() > 0 ? *left : std::chrono::milliseconds(1);
    }
  }
  return host::GetProcessRunner().Run(request);
}

std::string ToolFailure(const host::ProcessResult &r) {
  // The runner's own error wins over the status; with no error and status 3 the text is "exit
  // status 3".
  return r.error.empty() ? std::string("exit status ") + std::to_string(r.exitStatus) : r.error;
}

std::string ToolOutput(const host::ProcessResult &r) {
  return r.output + r.errorOutput;
}

bool CheckComposeTool(const std::string &engine, const std::string &minimum,
                      const VersionComparer &compare) {
  auto &log = log::Get();
  // Each question starts the compose tool, a program that takes about half a second to answer on
  // a small host: both are asked at the same time, and judged in their order.
  host::ProcessRequest pluginRequest;
  pluginRequest.argv = {engine, "compose"};
  host::ProcessRequest versionRequest;
  versionRequest.argv = {engine, "compose", "version", "--short"};
  auto answers = host::GetProcessRunner().RunAll({pluginRequest, versionRequest});
  const host::ProcessResult &plugin = answers[0];
  // Answers are matched to requests by position. The plugin is judged first, so a missing one is
  // reported as such and not as a failed version query.
  if (!plugin.Ok()) {
    log.Error("%s compose plugin is not installed: %s", engine, ToolFailure(plugin));
    return false;
  }
  const host::ProcessResult &version = answers[1];
  if (!version.Ok()) {
    log.Error("cannot check the %s compose version: %s", engine, ToolFailure(version));
    return false;
  }
  std::string local = version.output;
  // Strips line ends only: "2.24.1\r\n" is compared as "2.24.1", and an empty answer reaches
  // `compare` as an empty string.
  while (!local.empty() && (local.back() == '\n' || local.back() == '\r')) {
    local.pop_back();
  }
  return compare(minimum, local, engine + " compose");
}

bool RunComposeTool(const Context &ctx, std::vector<std::string> argv,
                    const std::string &workingDirectory, const std::string &engine,
                    const std::string &action, log::Level level) {
  auto r = RunTool(&ctx, std::move(argv), workingDirectory);
  if (r.Ok()) {
    return true;
  }
  LogAt(level, log::Format("%s compose %s failed: %s", engine, action, ToolFailure(r)));
  LogAt(level, log::Format("%s compose output: %s", engine, ToolOutput(r)));
  return false;
}

bool RunSystemctl(const Context &ctx, std::vector<std::string> args, const std::string &what) {
  // Callers pass only what follows the program name: {"start", "x"} runs as `systemctl start x`.
  args.insert(args.begin(), "systemctl");
  auto r = RunTool(&ctx, std::move(args), "");
  if (!r.Ok()) {
    log::Get().Error("failed %s: %s\n%s", what, ToolFailure(r), ToolOutput(r));
    return false;
  }
  return true;
}

} // namespace kiv::engine
