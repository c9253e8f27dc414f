// The template language and the values reading compared with the engines they are defined by:
// Go's text/template (a missing key an error) and the YAML library yaml.v3. The Go program in
// reference/ renders every case with them (built from Debian's packages into the build tree); the
// same case goes through ReadYaml and ParseTemplate here, and the two must agree on success and,
// when both succeed, on the text. Error wording is free.
//
// Kept on purpose, so not counted as divergences:
// - `eq` of an integer with a float compares their values; the reference refuses the comparison.
// - `toInt64` of a float that has no 64-bit integer (outside the range, NaN, infinity) fails; the
//   reference gives whatever the machine's conversion gives.
//   The Go program renders every case a second time with these two rules; a case that differs
//   from the reference only through them must match that second rendering.
// - Dates stay text: the value kinds have no date. yaml.v3 reads a plain 2001-12-14 as a time,
//   written as "2001-12-14 00:00:00 +0000 UTC" and compared with nothing.
// - Spellings outside the subset the templates use may differ: arguments without a blank between
//   them are accepted here (`{{eq .a"x"}}`), string escapes beyond \" \\ \n \t \r are refused
//   here, and mapping keys are always text here (yaml.v3 keeps `true:` or `1:` as a flag or a
//   number, which no field path reaches).
// The generator stays inside the subset, so only the first two can occur in its cases.
//
// KIV_TEMPLATE_CASES and KIV_TEMPLATE_SEED change the number of random cases and the seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/build/embedded_files.h"
#include "app/compose/station_fixture.h"
#include "app/compose/template/template.h"
#include "app/compose/values/yaml.h"
#include "app/host/process_runner.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace kiv::compose {
namespace {

using nlohmann::json;

struct ReferenceCase {
  std::string what;            // where the case comes from, for messages
  std::string data;            // YAML text
  std::string body;            // template text
  const Value *root = nullptr; // when set, the data root rendered here instead of reading `data`
};

struct Outcome {
  bool ok = false;
  std::string text;
};

struct Reference {
  Outcome plain; // text/template and yaml.v3 as they are
  Outcome kept;  // the same with the departures kept on purpose
  bool keptApplied = false;
  std::string error;
};

bool operator==(const Outcome &a, const Outcome &b) {
  return a.ok == b.ok && (!a.ok || a.text == b.text);
}

std::string Show(const Outcome &o) {
  return o.ok ? "\"" + o.text + "\"" : "(fails)";
}

Outcome Ours(const ReferenceCase &c) {
  Value read;
  std::string error;
  const Value *root = c.root;
  if (root == nullptr) {
    if (!ReadYaml(c.data, read, error)) {
      return {};
    }
    root = &read;
  }
  RenderResult r = ParseTemplate("compose", c.body, *root);
  return {r.ok, r.text};
}

// Runs the Go program over every case at once.
std::vector<Reference> RunReference(const std::vector<ReferenceCase> &cases, std::string &failure) {
  std::string program = std::string(KIV_BINARY_DIR) + "/template_reference";
  json input = json::array();
  for (const ReferenceCase &c : cases) {
    input.push_back({{"data", c.data}, {"template", c.body}});
  }
  kiv::testing::TempDir dir;
  kiv::testing::WriteFile(dir / "cases.json", input.dump());
  host::ProcessRequest request;
  request.argv = {program, (dir / "cases.json").string(), (dir / "results.json").string()};
  request.deadline = std::chrono::minutes(10);
  auto r = host::SystemProcessRunner().Run(request);
  if (!r.Ok()) {
    failure = program + " (built from tests/app/compose/template/reference with golang-go and " +
              "golang-gopkg-yaml.v3-dev) failed: " + r.error + " " + r.errorOutput;
    return {};
  }
  json output = json::parse(kiv::testing::ReadFile(dir / "results.json"), nullptr, false);
  if (!output.is_array() || output.size() != cases.size()) {
    failure = "the reference gave no result for every case";
    return {};
  }
  std::vector<Reference> results;
  for (const json &o : output) {
    Reference ref;
    ref.plain = {o.at("ok").get<bool>(), o.at("text").get<std::string>()};
    ref.kept = {o.at("keptOk").get<bool>(), o.at("keptText").get<std::string>()};
    ref.keptApplied = o.at("kept").get<bool>();
    ref.error = o.at("error").get<std::string>();
    results.push_back(std::move(ref));
  }
  return results;
}

struct Tally {
  size_t rendered = 0; // cases the reference renders
  size_t kept = 0;     // cases that agree only through a departure kept on purpose
};

// Compares every case; fails the test with the first divergences.
Tally ExpectAgreement(const std::vector<ReferenceCase> &cases) {
  Tally tally;
  std::string failure;
  std::vector<Reference> refs = RunReference(cases, failure);
  if (!failure.empty()) {
    ADD_FAILURE() << failure;
    return tally;
  }
  size_t diverging = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    Outcome ours = Ours(cases[i]);
    const Reference &ref = refs[i];
    tally.rendered += ref.plain.ok ? 1 : 0;
    if (ours == ref.plain) {
      continue;
    }
    if (ref.keptApplied && ours == ref.kept) {
      ++tally.kept;
      continue;
    }
    if (++diverging <= 10) {
      ADD_FAILURE() << cases[i].what << "\n--- data:\n"
                    << cases[i].data << "\n--- template:\n"
                    << cases[i].body << "\n--- here: " << Show(ours)
                    << "\n--- reference: " << Show(ref.plain) << " " << ref.error;
    }
  }
  EXPECT_EQ(diverging, 0u) << "of " << cases.size() << " cases";
  return tally;
}

size_t FromEnvironment(const char *name, size_t fallback) {
  const char *text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Writes a value tree as YAML that yaml.v3 reads back as the same tree: floats tagged, so that
// 1010.0 stays a float, and texts double-quoted.
std::string TaggedYaml(const Value &v) {
  switch (v.GetKind()) {
  case Kind::Null:
    return "null";
  case Kind::Bool:
    return v.AsBool() ? "true" : "false";
  case Kind::Int:
  case Kind::Uint:
    return TemplateText(v);
  case Kind::Float:
    return "!!float " + YamlFloatText(v.AsFloat());
  case Kind::Text:
    return json(v.AsText()).dump();
  case Kind::Seq: {
    std::string out = "[";
    for (const auto &item : v.AsList()) {
      out += (out.size() > 1 ? ", " : "") + TaggedYaml(item);
    }
    return out + "]";
  }
  case Kind::Map: {
    std::string out = "{";
    for (const auto &[key, item] : v.AsMap()) {
      out += (out.size() > 1 ? ", " : "") + json(key).dump() + ": " + TaggedYaml(item);
    }
    return out + "}";
  }
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Scalar spellings, each read by both and then printed, tested, compared and passed to the
// functions that take only one kind.

const char *const kSpellings[] = {
    // integers, including the spellings yaml.v3 reads through Go's base prefixes
    "0",
    "7",
    "-3",
    "+5",
    "00",
    "010",
    "-010",
    "08",
    "0_8",
    "09",
    "0o17",
    "0O17",
    "-0o17",
    "0o8",
    "0x1F",
    "0X1F",
    "-0x1F",
    "0x_1F",
    "0b101",
    "0B101",
    "-0b101",
    "1_000",
    "1__0",
    "-_1",
    "0b",
    "0x",
    "0o",
    "9223372036854775807",
    "9223372036854775808",
    "18446744073709551615",
    "18446744073709551616",
    "-9223372036854775808",
    "-9223372036854775809",
    "+9223372036854775808",
    "0x7FFFFFFFFFFFFFFF",
    "0x8000000000000000",
    "0xFFFFFFFFFFFFFFFF",
    "0x10000000000000000",
    "0b1000000000000000000000000000000000000000000000000000000000000000",
    "0o1777777777777777777777",
    // floats
    "1.5",
    "-0.0",
    "0.0",
    ".5",
    "-.5",
    "+.5",
    "1.",
    "1e3",
    "1E3",
    "1e+3",
    "1e-5",
    "2.5e-7",
    "3.14e+07",
    "1e400",
    "-1e400",
    "1e-400",
    ".1e400",
    "1_0.5",
    "1000000.0",
    "123456789.0",
    "0.0001",
    "1e21",
    "5e-324",
    "1.7976931348623157e308",
    ".inf",
    "-.Inf",
    "+.INF",
    ".nan",
    ".NaN",
    "08.5",
    "1e05",
    // flags and null
    "true",
    "True",
    "TRUE",
    "false",
    "False",
    "FALSE",
    "null",
    "Null",
    "NULL",
    "~",
    "",
    // texts
    "yes",
    "no",
    "on",
    "off",
    "y",
    "n",
    "tRUE",
    "nULL",
    "abc",
    "a_b",
    "1h",
    "300M",
    "172.18.0.0/16",
    "1010:1010",
    "26.8.1-prod",
    "2001-12",
    "._5",
    ".",
    "+",
    "0x1p3",
    "1e",
    "e5",
    "1.2.3",
    "inf",
    "nan",
    "Infinity",
    "0xZZ",
    "/opt/kiv",
    "var/www",
    "../up",
    "\"8\"",
    "'1'",
    "\"true\"",
    "\"\"",
    "''",
    "\"a\\\"b\"",
    "\"tab\\there\"",
    "'it''s'",
    "\"null\"",
    "\"1e400\"",
    "\"010\"",
    "\"t\"",
    "'F'",
    "\"registry.example:5000\"",
    "[]",
    "{}",
    "[1, x]",
    "{k: v}",
};

const char *const kProbes[] = {
    "{{.v}}",
    "{{if .v}}t{{else}}f{{end}}",
    "{{eq .v .v}}",
    "{{eq .v .one}}",
    "{{eq .v .half}}",
    "{{eq .v .big}}",
    "{{eq .v \"x\"}}",
    "{{joinPath .v}}",
    "{{toInt64 .v}}",
    "{{default .v \"none\"}}",
    "{{registry .v \"fallback\"}}x",
    "{{or .v \"second\"}}",
    "{{.}}",
};

TEST(TemplateReference, ScalarSpellings) {
  std::vector<ReferenceCase> cases;
  for (const char *spelling : kSpellings) {
    std::string data =
        std::string("one: 1\nhalf: 0.5\nbig: 9223372036854775808\nv: ") + spelling + "\n";
    for (const char *probe : kProbes) {
      cases.push_back({std::string("spelling ") + spelling, data, probe});
    }
  }
  Tally tally = ExpectAgreement(cases);
  EXPECT_GT(tally.kept, 0u) << "the probes reach the departures kept on purpose";
}

// The carried templates with the values and configuration of every kind of station.
TEST(TemplateReference, EmbeddedTemplatesWithTheirRealValues) {
  using testing::Station;
  using testing::StationKind;
  struct {
    StationKind kind;
    const char *engine;
  } stations[] = {{StationKind::Tovo, "docker"},
                  {StationKind::Tovo, "podman"},
                  {StationKind::Public, "docker"},
                  {StationKind::Synthetics, "docker"}};
  std::vector<ReferenceCase> cases;
  std::vector<std::unique_ptr<Value>> roots;
  for (const auto &s : stations) {
    Station station(s.kind, s.engine);
    ASSERT_TRUE(station.Configure()) << kiv::testing::CapturedText();
    std::vector<Component *> components = {station.global.get(), &station.global->GetNetworks()};
    for (Service *service : station.global->Services().Services()) {
      components.push_back(service);
    }
    for (Component *component : components) {
      for (const char *category : {"compose", "env"}) {
        std::string file = component->getTemplateFileName(category);
        auto body = kiv::build::FindEmbedded(file);
        ASSERT_TRUE(body) << file;
        roots.push_back(std::make_unique<Value>(component->getMergedValues()));
        cases.push_back({file + " of a " + s.engine + " station", TaggedYaml(*roots.back()),
                         std::string(*body), roots.back().get()});
      }
    }
    auto browsers = kiv::build::FindEmbedded("templates/browsers.json");
    ASSERT_TRUE(browsers);
    auto tree = RecordConfigSource(&station.cfg).Tree();
    ASSERT_TRUE(tree);
    roots.push_back(std::make_unique<Value>(Mapping{{"cfg", *tree}}));
    cases.push_back({"templates/browsers.json", TaggedYaml(*roots.back()), std::string(*browsers),
                     roots.back().get()});
  }
  ASSERT_GT(cases.size(), 100u);
  Tally tally = ExpectAgreement(cases);
  EXPECT_EQ(tally.rendered, cases.size()) << "every carried template renders";
  EXPECT_EQ(tally.kept, 0u) << "the carried templates need no departure kept on purpose";
}

// ---------------------------------------------------------------------------------------------
// Random templates and values inside the subset the carried templates use.

class Generator {
public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  ReferenceCase Next() {
    paths_.clear();
    leaves_.clear();
    ReferenceCase c;
    c.data = Document();
    c.body = Body(0);
    c.what = "random case";
    return c;
  }

private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }
  template <typename T, size_t N> const T &Any(const T (&items)[N]) { return items[Pick(N)]; }

  // ---- data

  static constexpr const char *kKeys[] = {"a", "b", "c", "name", "tag", "x1", "Y", "_u"};

  std::string Scalar() {
    // Mostly spellings that are safe in both block and flow context.
    const char *s = Any(kSpellings);
    std::string text(s);
    if (text == "[]" || text == "{}" || text.find_first_of(",[]{}") != std::string::npos) {
      return Chance(50) ? "[]" : "{}";
    }
    return text;
  }

  // A flow value: a scalar, or a small flow list or mapping.
  std::string FlowValue(int depth) {
    if (depth >= 2 || Chance(70)) {
      return Scalar();
    }
    size_t n = Pick(4);
    bool list = Chance(50);
    std::string out = list ? "[" : "{";
    for (size_t i = 0; i < n; ++i) {
      out += i ? ", " : "";
      if (!list) {
        out += std::string(kKeys[i]) + ": ";
      }
      std::string item = FlowValue(depth + 1);
      out += item.empty() ? "null" : item;
    }
    return out + (list ? "]" : "}");
  }

  // A block mapping at the indent, recording the field paths it holds.
  std::string Mapping(const std::string &indent, const std::string &prefix, int depth) {
    std::string out;
    size_t n = 1 + Pick(4);
    std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
    std::shuffle(keys.begin(), keys.end(), rng_);
    for (size_t i = 0; i < n; ++i) {
      std::string path = prefix + "." + keys[i];
      paths_.push_back(path);
      if (depth < 2 && Chance(35)) {
        out += indent + keys[i] + ":\n" + Mapping(indent + "  ", path, depth + 1);
      } else if (Chance(10)) {
        out += indent + keys[i] + ":\n";
        for (size_t j = 0, m = 1 + Pick(3); j < m; ++j) {
          out += indent + "  - " + Scalar() + "\n";
        }
        leaves_.push_back(path);
      } else {
        std::string value = FlowValue(depth);
        out += indent + keys[i] + ":" + (value.empty() ? "" : " " + value) + "\n";
        leaves_.push_back(path);
      }
    }
    return out;
  }

  std::string Document() { return Mapping("", "", 0); }

  // ---- templates

  std::string FieldPath() {
    int kind = static_cast<int>(Pick(100));
    if (kind < 88 && !paths_.empty()) {
      return paths_[Pick(paths_.size())];
    }
    if (kind < 94) { // absent key, below the root or below a present mapping
      std::string base = paths_.empty() || Chance(30) ? "" : paths_[Pick(paths_.size())];
      return base + ".missing";
    }
    if (!leaves_.empty()) { // through something that is not a mapping
      return leaves_[Pick(leaves_.size())] + "." + Any(kKeys);
    }
    return ".";
  }

  std::string Literal() {
    static const char *const kLiterals[] = {"",
                                            "x",
                                            "false",
                                            "true",
                                            "T",
                                            "0",
                                            "none",
                                            "a\\\"b",
                                            "tab\\there",
                                            "nl\\nx",
                                            "cr\\r",
                                            "back\\\\slash",
                                            "/a",
                                            "b/../c",
                                            "./d",
                                            "..",
                                            "/",
                                            "a//b/",
                                            "registry.example:5000",
                                            "$HOME",
                                            "8",
                                            "1.5",
                                            "010"};
    return "\"" + std::string(Any(kLiterals)) + "\"";
  }

  std::string Argument(int depth) {
    int kind = static_cast<int>(Pick(100));
    if (kind < 55) {
      return FieldPath();
    }
    if (kind < 75 || depth >= 2) {
      return Literal();
    }
    return "(" + Call(depth + 1) + ")";
  }

  std::string Call(int depth) {
    switch (Pick(6)) {
    case 0:
      return "eq " + Argument(depth) + " " + Argument(depth);
    case 1:
      return "or " + Argument(depth) + " " + Argument(depth);
    case 2:
      return "default " + Argument(depth) + " " + Argument(depth);
    case 3:
      return "toInt64 " + Argument(depth);
    case 4: {
      std::string out = "joinPath";
      for (size_t i = 0, n = 1 + Pick(3); i < n; ++i) {
        out += " " + (Chance(50) ? Literal() : Argument(depth));
      }
      return out;
    }
    default:
      return "registry " + Argument(depth) + " " + (Chance(40) ? FieldPath() : Literal());
    }
  }

  std::string Expression() {
    if (Chance(4)) {
      return ".";
    }
    return Chance(45) ? FieldPath() : Call(0);
  }

  std::string Action(const std::string &inside) {
    return std::string("{{") + (Chance(50) ? " " : "") + inside + (Chance(50) ? " " : "") + "}}";
  }

  std::string Text() {
    static const char *const kTexts[] = {"", "x", " ", "\n", "a: ", "  - ", "}", "|", "\"", "\t"};
    return Any(kTexts);
  }

  std::string Body(int depth) {
    std::string out;
    for (size_t i = 0, n = 1 + Pick(depth == 0 ? 3 : 2); i < n; ++i) {
      out += Text();
      if (depth < 3 && Chance(25)) {
        out += Action("if " + Expression()) + Body(depth + 1);
        for (size_t j = 0, m = Chance(30) ? 1 + Pick(2) : 0; j < m; ++j) {
          out += Action("else if " + Expression()) + Body(depth + 1);
        }
        if (Chance(50)) {
          out += Action("else") + Body(depth + 1);
        }
        out += Action("end");
      } else {
        out += Action(Expression());
      }
    }
    return out + Text();
  }

  std::mt19937_64 rng_;
  std::vector<std::string> paths_;  // every field path of the document
  std::vector<std::string> leaves_; // the paths that hold no block mapping
};

TEST(TemplateReference, RandomTemplatesAndValues) {
  size_t count = FromEnvironment("KIV_TEMPLATE_CASES", 3000);
  uint64_t seed = FromEnvironment("KIV_TEMPLATE_SEED", 1819);
  Generator generator(seed);
  std::vector<ReferenceCase> cases;
  for (size_t i = 0; i < count; ++i) {
    cases.push_back(generator.Next());
    cases.back().what = "case " + std::to_string(i) + " of seed " + std::to_string(seed);
  }
  kiv::testing::InstallCapturingLogger(); // `registry` warns; keep that out of the test output
  Tally tally = ExpectAgreement(cases);
  RecordProperty("cases", std::to_string(count));
  RecordProperty("rendered_by_the_reference", std::to_string(tally.rendered));
  RecordProperty("agreeing_through_kept_departures", std::to_string(tally.kept));
  // A generator whose cases mostly fail would compare little but error paths.
  EXPECT_GT(tally.rendered * 4, count) << tally.rendered << " of " << count << " cases render";
}

} // namespace
} // namespace kiv::compose
