// The YAML values reader, and the writer on what it read: a written tree reads back equal.

#include <cmath>

#include "app/compose/values/yaml.h"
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

// YAML is Unicode text without control characters but tab and line ends: bytes that are not
// UTF-8 cannot be written back as they were read (the emitter puts U+FFFD in their place), and
// NUL bytes make the reader take the text for UTF-16 or UTF-32. Only such documents are held to
// the round trip.
bool ValidUtf8(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = byte(i);
    size_t n = 0;
    unsigned char low = 0x80;  // bounds of the second byte, which rule out overlong forms,
    unsigned char high = 0xbf; // surrogates and code points above U+10FFFF
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      return false;
    }
    if (c < 0x80) {
      n = 0;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      low = c == 0xe0 ? 0xa0 : 0x80;
      high = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      low = c == 0xf0 ? 0x90 : 0x80;
      high = c == 0xf4 ? 0x8f : 0xbf;
    } else {
      return false;
    }
    if (i + n >= s.size() + (n == 0 ? 1 : 0)) {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      unsigned char b = byte(i + k);
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xbf)) {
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
