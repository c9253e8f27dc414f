#include "support/compose_schema.h"

#include "app/host/process_runner.h"

namespace kiv::testing {

std::string ComposeSchemaProblems(const std::vector<std::string> &files, std::optional<bool> ipv6) {
  host::ProcessRequest request;
  request.argv = {KIV_TEST_PYTHON, KIV_SOURCE_DIR "/tests/support/compose_schema_check.py",
                  KIV_COMPOSE_SCHEMA};
  if (ipv6) {
    request.argv.insert(request.argv.end(), {"--ipv6", *ipv6 ? "true" : "false"});
  }
  request.argv.insert(request.argv.end(), files.begin(), files.end());
  request.deadline = std::chrono::minutes(2);
  host::ProcessResult r = host::SystemProcessRunner().Run(request);
  if (r.Ok()) {
    return "";
  }
  std::string problems = r.output + r.errorOutput;
  return problems.empty() ? "the schema check failed: " + r.error : problems;
}

} // namespace kiv::testing
