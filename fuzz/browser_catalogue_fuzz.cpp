// The browser catalogue: any text is read or refused with a reason, and a catalogue that was read
// is written and read back to the same text.

#include "app/compose/components/browsers.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kiv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace kiv::compose;
  BrowserCatalogue catalogue;
  std::string error;
  if (!ParseBrowserCatalogue(kiv::fuzz::Input(data, size), catalogue, error)) {
    kiv::fuzz::Require(!error.empty(), "a refused catalogue names its reason");
    return 0;
  }
  std::string written;
  if (!WriteBrowserCatalogue(catalogue, written, error)) {
    return 0;
  }
  BrowserCatalogue back;
  kiv::fuzz::Require(ParseBrowserCatalogue(written, back, error), "a written catalogue reads back");
  std::string again;
  kiv::fuzz::Require(WriteBrowserCatalogue(back, again, error) && again == written,
                     "a written catalogue reads back unchanged");
  return 0;
}
