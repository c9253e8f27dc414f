// The saved installation file: any text is read or refused with a reason, and a record that was
// read is written and read back to the same record.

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
  Installation installation;
  std::string reason;
  if (!DecodeJson(kiv::fuzz::Input(data, size), installation, &reason)) {
    kiv::fuzz::Require(!reason.empty(), "a refused file names its reason");
    return 0;
  }
  std::string written = DumpJson(EncodeJson(installation), true);
  Installation back;
  kiv::fuzz::Require(DecodeJson(written, back, &reason), "a written installation reads back");
  kiv::fuzz::Require(DumpJson(EncodeJson(back), true) == written,
                     "a written installation reads back unchanged");
  return 0;
}
