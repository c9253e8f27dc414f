// The version parser and comparison: a parsed version compares equal to itself, and comparing
// two parsed versions either way gives opposite signs.

#include "app/text/versions.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kiv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace kiv::text;
  std::string_view input = kiv::fuzz::Input(data, size);
  // Two versions separated by a line end, so that comparisons see two different texts.
  size_t lf = input.find('\n');
  std::string_view first = input.substr(0, lf);
  std::string_view second = lf == std::string_view::npos ? first : input.substr(lf + 1);
  Version a;
  Version b;
  std::string reason;
  bool okA = ParseVersion(first, &a, &reason);
  kiv::fuzz::Require(okA || !reason.empty(), "a refused version names its reason");
  reason.clear();
  bool okB = ParseVersion(second, &b, &reason);
  kiv::fuzz::Require(okB || !reason.empty(), "a refused version names its reason");
  if (okA) {
    kiv::fuzz::Require(CompareVersion(a, a) == 0, "a version equals itself");
  }
  if (okA && okB) {
    int ab = CompareVersion(a, b);
    int ba = CompareVersion(b, a);
    kiv::fuzz::Require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0),
                       "comparing either way gives opposite signs");
  }
  CompareVersions(std::string(first), std::string(second), "fuzz");
  return 0;
}
