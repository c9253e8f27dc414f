// The YAML values reader, and the writer on what it read: a written tree reads back equal.

#include <cmath>

#include "app/compose/value_yaml.h"
#include "fuzz_support.h"

namespace {

using kiv::compose::Value;

// NaN never equals itself, so trees are compared with NaN equal to NaN.
bool SameTree(const Value &a, const Value &b) {
  if (a.IsFloat() && b.IsFloat()) {
    return (std::isnan(a.AsFloat()) && std::isnan(b.AsFloat())) || a.AsFloat() == b.AsFloat();
  }
  if (a.IsList() && b.IsList()) {
    if (a.AsList().size() != b.AsList().size()) {
      return false;
    }
    for (size_t i = 0; i < a.AsList().size(); ++i) {
      if (!SameTree(a.AsList()[i], b.AsList()[i])) {
        return false;
      }
    }
    return true;
  }
  if (a.IsMap() && b.IsMap()) {
    if (a.AsMap().Size() != b.AsMap().Size()) {
      return false;
    }
    for (const auto &[key, value] : a.AsMap()) {
      const Value *other = b.AsMap().Find(key);
      if (other == nullptr || !SameTree(value, *other)) {
        return false;
      }
    }
    return true;
  }
  return a == b;
}

// YAML is Unicode text: bytes that are not UTF-8 cannot be written back as they were read (the
// emitter puts U+FFFD in their place), so only UTF-8 documents are held to the round trip.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 9;
    if (n == 9 || i + n >= s.size()) {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) {
        return false;
      }
    }
    i += n + 1;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kiv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Value v;
  std::string error;
  if (!kiv::compose::ReadYaml(kiv::fuzz::Input(data, size), v, error)) {
    kiv::fuzz::Require(!error.empty(), "a refused document names its reason");
    return 0;
  }
  if (!ValidUtf8(kiv::fuzz::Input(data, size))) {
    return 0;
  }
  std::string written;
  if (!kiv::compose::WriteYaml(v, written, error)) {
    return 0;
  }
  Value back;
  kiv::fuzz::Require(kiv::compose::ReadYaml(written, back, error), "written YAML reads back");
  kiv::fuzz::Require(SameTree(v, back), "written YAML reads back as the same tree");
  return 0;
}
