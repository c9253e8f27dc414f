// The template language: any body is parsed and executed against a tree like the one the compose
// components see (every carried values file, a configuration part and one value of each kind).

#include <dirent.h>

#include <fstream>
#include <sstream>

#include "app/compose/template/template.h"
#include "app/compose/values/yaml.h"
#include "fuzz_support.h"

namespace {

using kiv::compose::Mapping;
using kiv::compose::Value;

// Gives templates a value of each kind to work on. The number under "big" is 2^64 - 1, which does
// not fit a signed 64-bit integer.
const char *kExtraValues = R"(
cfg:
  kiv:
    registry: registry.example/
  application:
    partOfTag: kiv
    networkName: kiv-net
  osNumCpu: 4
kinds:
  none: ~
  flag: true
  number: -7
  big: 18446744073709551615
  fraction: 0.5
  text: "a $ \" text"
  list: [1, two, {three: 3}]
  map: {a: 1, b: [x]}
  empty: ""
)";

// Only top-level keys are set, each with its whole value; nested maps are not merged. Text that is
// refused or is not a map adds nothing.
void MergeYaml(Mapping &root, const std::string &text) {
  Value v;
  std::string error;
  if (!kiv::compose::ReadYaml(text, v, error) || !v.IsMap()) {
    return;
  }
  for (auto &[key, value] : v.AsMap()) {
    root.Set(key, value);
  }
}

Value MakeRoot() {
  Mapping root;
  std::string dir = std::string(KIV_SOURCE_DIR) + "/assets/templates";
  // If the directory cannot be opened, the tree holds just the extra values.
  if (DIR *d = ::opendir(dir.c_str())) {
    while (dirent *e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with("values_")) {
        std::ifstream in(dir + "/" + e->d_name);
        std::stringstream text;
        text << in.rdbuf();
        MergeYaml(root, text.str());
      }
    }
    ::closedir(d);
  }
  MergeYaml(root, kExtraValues);
  return Value(std::move(root));
}

// Set once before the first input, then shared read-only by all runs, so the files are not read
// again for each input.
const Value *gRoot = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kiv::fuzz::QuietLogs();
  gRoot = new Value(MakeRoot());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Both success and failure are accepted; only a failure without a message aborts.
  auto r = kiv::compose::ParseTemplate("fuzz", kiv::fuzz::Input(data, size), *gRoot);
  kiv::fuzz::Require(r.ok || !r.error.empty(), "a failed render names its error");
  return 0;
}
