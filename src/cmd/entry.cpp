#include "cmd/entry.h"

#include <sys/stat.h>

#include <string_view>

#include "app/build/version.h"
#include "app/log/logger.h"

namespace kiv::cmd {

int Main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "list" || arg == "--help" || arg == "-h") {
      log::NoLog();
    }
  }
  auto &logger = log::Get();
  logger.UiHeader("Initializing");
  std::string names;
  for (const auto &n : logger.GetLogFileNames()) {
    names += names.empty() ? n : " and " + n;
  }
  logger.UiSuccess("detailed logs written to %s", names);
  auto info = build::GetInfo();
  logger.UiSuccess("starting installer version %s(%s)", info.Version, info.GitCommit);
  ::umask(0);
  // The configuration and the command tree come next.
  logger.Error("command tree not built yet");
  if (logger.UiLastError()) {
    return 1;
  }
  logger.Debug("done");
  return 0;
}

} // namespace kiv::cmd
