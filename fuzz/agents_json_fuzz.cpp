// The agents file of a public station, read like the saved installation.

#include "app/config/json_codec.h"
#include "app/text/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kiv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace kiv::config;
  using namespace kiv::text;
  StationInstallationAgents agents;
  std::string reason;
  // Refusing an input is a valid outcome, but only with a reason for the user.
  if (!DecodeJson(kiv::fuzz::Input(data, size), agents, &reason)) {
    kiv::fuzz::Require(!reason.empty(), "a refused file names its reason");
    return 0;
  }
  // The input may differ from this text in spacing or key order, so the comparison below is
  // between the first and second writing, not with the input.
  std::string written = DumpJson(EncodeJson(agents), false);
  StationInstallationAgents back;
  kiv::fuzz::Require(DecodeJson(written, back, &reason), "written agents read back");
  kiv::fuzz::Require(DumpJson(EncodeJson(back), false) == written,
                     "written agents read back unchanged");
  return 0;
}
