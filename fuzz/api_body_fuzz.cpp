// Bodies the station and synthetics APIs answer with: the installation data (with its nested
// metadata text), and a location's metadata, whose members this installer does not know are kept
// as raw JSON and written back. Written metadata reads back to the same text.

#include "app/api/json_fields.h"
#include "app/api/raw_members.h"
#include "app/api/station_api.h"
#include "app/api/station_metadata.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kiv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace kiv::api;
  using kiv::fuzz::Require;
  std::string_view body = kiv::fuzz::Input(data, size);

  kiv::config::Configuration cfg;
  Api api(cfg, nullptr, std::chrono::seconds(1), {});
  api.parseInstallationData(body, true);

  RawMembers members;
  std::string why;
  if (SplitObject(body, members, &why)) {
    Json joined;
    Require(ParseJson(JoinObject(members), joined, &why), "joined members are JSON");
    Json original;
    Require(ParseJson(body, original, &why), "a split object is JSON");
    Require(joined == original, "joined members make the same object");
  }

  StationInstallationMetadata metadata;
  why.clear();
  if (!UnmarshalMetadata(body, metadata, &why)) {
    Require(!why.empty(), "refused metadata names its reason");
    return 0;
  }
  std::string written = MarshalMetadata(metadata);
  StationInstallationMetadata back;
  Require(UnmarshalMetadata(written, back, &why), "written metadata reads back");
  Require(MarshalMetadata(back) == written, "written metadata reads back unchanged");
  return 0;
}
