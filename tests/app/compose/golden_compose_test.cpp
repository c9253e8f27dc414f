/*
 * Renders the compose file of four station setups and holds it against stored golden files in two
 * ways: as a parsed tree together with the image list, and by handing the written and the golden
 * file to a schema check. A case's name picks its golden files, its kind and engine pick the
 * station. In both tests the station must be configured and pass Check before its output is read.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "station_fixture.h"
#include "support/compose_schema.h"
#include "support/temp_dir.h"

namespace kiv::compose::testing {
namespace {

std::string GoldenFile(const std::string &name) {
  return kiv::testing::ReadFile(std::string(KIV_SOURCE_DIR) + "/tests/app/compose/golden/" + name);
}

// A final newline adds no extra entry and empty text gives an empty list, but a blank line inside
// the text stays as an empty entry and would break the comparison.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Compares the parsed trees key by key, so a failure names the part that differs.
void ExpectSameTree(const Value &got, const Value &want, const std::string &where) {
  // Maps are entered key by key, so key order does not matter; lists and scalars are compared
  // whole by the last line.
  if (got.IsMap() && want.IsMap()) {
    for (const std::string &key : want.AsMap().Keys()) {
      const Value *g = got.AsMap().Find(key);
      // A missing key is reported without ending the walk, so one run shows the other differences
      // too.
      if (g == nullptr) {
        ADD_FAILURE() << where << "." << key << " is missing";
        continue;
      }
      ExpectSameTree(*g, *want.AsMap().Find(key), where + "." + key);
    }
    // The loop above follows the wanted keys only; this one finds keys that only the rendered tree
    // has.
    for (const std::string &key : got.AsMap().Keys()) {
      EXPECT_TRUE(want.AsMap().Contains(key)) << where << "." << key << " is not expected";
    }
    return;
  }
  EXPECT_EQ(got, want) << where << ": got " << Describe(got) << ", want " << Describe(want);
}

struct GoldenCase {
  const char *name;
  StationKind kind;
  const char *engine;
  bool ipv6; // what every network's enable_ipv6 must read back as
};

class GoldenComposeTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenComposeTest, WholeComposeFileAndImageList) {
  const GoldenCase &c = GetParam();
  Station station(c.kind, c.engine);
  ASSERT_TRUE(station.Configure());
  ASSERT_TRUE(station.global->Check()) << kiv::testing::CapturedText();

  Value want;
  std::string error;
  ASSERT_TRUE(ReadYaml(GoldenFile(std::string(c.name) + ".yaml"), want, error)) << error;
  ASSERT_TRUE(want.IsMap());
  Value got = station.ComposeTree();
  ASSERT_TRUE(got.IsMap()) << station.global->GetComposeFile();
  ExpectSameTree(got, want, c.name);

  // The vectors are compared in sequence, so the order of the images counts as well.
  EXPECT_EQ(station.global->GetAllImages(), Lines(GoldenFile(std::string(c.name) + ".images")));
}

// The file as written and the golden file, as the compose tools read them: valid by the compose
// file format's schema, with the network's IPv6 flag a real boolean.
TEST_P(GoldenComposeTest, WrittenAndGoldenFilesFollowTheComposeSchema) {
  const GoldenCase &c = GetParam();
  Station station(c.kind, c.engine);
  ASSERT_TRUE(station.Configure());
  ASSERT_TRUE(station.global->Check()) << kiv::testing::CapturedText();
  kiv::testing::TempDir dir;
  std::string written = (dir / "docker-compose.yaml").string();
  kiv::testing::WriteFile(written, station.global->GetComposeFile());
  std::string golden =
      std::string(KIV_SOURCE_DIR) + "/tests/app/compose/golden/" + c.name + ".yaml";
  // The check returns its findings as text, and an empty text means that neither file has a
  // problem.
  EXPECT_EQ(kiv::testing::ComposeSchemaProblems({written, golden}, c.ipv6), "");
}

INSTANTIATE_TEST_SUITE_P(
    Stations, GoldenComposeTest,
    ::testing::Values(GoldenCase{"tovo_docker", StationKind::Tovo, "docker", false},
                      GoldenCase{"tovo_podman", StationKind::Tovo, "podman", false},
                      GoldenCase{"public", StationKind::Public, "docker", true},
                      GoldenCase{"synthetics", StationKind::Synthetics, "docker", false}),
    [](const ::testing::TestParamInfo<GoldenCase> &param) {
      return std::string(param.param.name);
    });

} // namespace
} // namespace kiv::compose::testing
