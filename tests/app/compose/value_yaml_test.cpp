/*
 * Checks how YAML text becomes a Value and how a Value becomes YAML text again, with a short check
 * of the JSON conversion at the end. Most tests go through two helpers: ReadValue parses a text,
 * and RoundTrip writes a Value and parses the result, so a writer test leans on the reader being
 * right. The scalar table settles which kind a text resolves to, and the writer tests then require
 * that kind to survive being written. The last YAML tests apply the same round trip to embedded
 * files and a rendered service snippet.
 */
#include "app/compose/value_yaml.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/build/embedded_files.h"
#include "app/compose/core_services.h"
#include "app/compose/value_json.h"
#include "station.h"

namespace kiv::compose {
namespace {

Value ReadValue(const std::string &yaml) {
  Value v;
  std::string error;
  EXPECT_TRUE(ReadYaml(yaml, v, error)) << error;
  return v;
}

// Equality after this call shows that writer and reader agree, not what the text looks like. A
// failed write is recorded without stopping, so the read still runs on whatever text was left.
Value RoundTrip(const Value &v) {
  std::string text;
  std::string error;
  EXPECT_TRUE(WriteYaml(v, text, error)) << error;
  return ReadValue(text);
}

TEST(YamlRead, ScalarRules) {
  struct {
    const char *scalar;
    Value want;
  } cases[] = {
      {"\"8\"", "8"},
      {"\"true\"", "true"},
      {"'1'", "1"},
      {"1", 1},
      {"-12", -12},
      {"007", 7},
      {"0x1F", 31},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"False", false},
      {"yes", "yes"},
      {"no", "no"},
      {"on", "on"},
      {"off", "off"},
      {"1h", "1h"},
      {"300M", "300M"},
      {"3gb", "3gb"},
      {"172.18.0.0/16", "172.18.0.0/16"},
      {"1010:1010", "1010:1010"},
      {"26.8.1-prod", "26.8.1-prod"},
      {"2.5", 2.5},
      {"1e3", 1000.0},
      {"26.8", 26.8},
      {"", Value()},
      {"~", Value()},
      {"null", Value()},
      {"!!str 5", "5"},
      {"!!float 0x10", 16.0},
      // Integers spelled as the reference reader takes them: Go's base prefixes, a leading 0 for
      // octal, underscores dropped, and the unsigned range above the signed one.
      {"010", 8},
      {"-010", -8},
      {"00", 0},
      {"08", 8.0},
      {"1_000", 1000},
      {"-_1", -1},
      {"_1", "_1"},
      {"0b101", 5},
      {"-0b101", -5},
      {"0B101", 5},
      {"0o17", 15},
      {"0O17", 15},
      {"0X1F", 31},
      {"0x_1F", 31},
      {"0x", "0x"},
      {"0o8", "0o8"},
      {"9223372036854775807", int64_t{9223372036854775807}},
      {"-9223372036854775808", int64_t{-9223372036854775807 - 1}},
      {"9223372036854775808", Value::Unsigned(9223372036854775808u)},
      {"18446744073709551615", Value::Unsigned(18446744073709551615u)},
      {"0xFFFFFFFFFFFFFFFF", Value::Unsigned(18446744073709551615u)},
      {"18446744073709551616", 18446744073709551616.0},
      {"+9223372036854775808", 9223372036854775808.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"0x10000000000000000", "0x10000000000000000"},
      // Floats: one too large for a double stays text, one too small is zero.
      {"1e400", "1e400"},
      {"-1e400", "-1e400"},
      {".1e400", ".1e400"},
      {"1e-400", 0.0},
      {"5e-324", 5e-324},
      {"1_0.5", 10.5},
      {".5", 0.5},
      {"+.5", 0.5},
      {"1.", 1.0},
      {"._5", "._5"},
      {"+.inf", std::numeric_limits<double>::infinity()},
      {"-.Inf", -std::numeric_limits<double>::infinity()},
      {"1e", "1e"},
      // Kept on purpose: dates stay text, the value kinds have no date.
      {"2001-12-14", "2001-12-14"},
  };
  // Each scalar is read as the value of a one-key map. By the table 010 is octal and gives 8,
  // while 08 has a digit octal lacks and falls through to the float 8.0. 18446744073709551616 is
  // one past the unsigned 64-bit range and becomes a float too.
  for (const auto &c : cases) {
    Value doc = ReadValue(std::string("key: ") + c.scalar);
    // Ends the test before AsMap is used on a document that turned out not to be a map.
    ASSERT_TRUE(doc.IsMap()) << c.scalar;
    EXPECT_EQ(*doc.AsMap().Find("key"), c.want)
        << c.scalar << " read as " << Describe(*doc.AsMap().Find("key"));
  }
}

TEST(YamlRead, RejectsBrokenDocumentsAndDuplicateKeys) {
  // A flow list left open, the key a given twice, and b indented by one column, which fits neither
  // the outer map nor the list at two.
  for (const char *text : {"a: [1, 2", "a: b\na: c\n", "a:\n  - x\n b: y\n"}) {
    Value v;
    std::string error;
    EXPECT_FALSE(ReadYaml(text, v, error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

TEST(YamlWrite, TextsThatLookLikeOtherKindsAreQuoted) {
  for (const char *text :
       {"false", "true", "8", "", "1010:1010", "~", "null", "yes", "No", "off", "2.5", "1e+06",
        "0x10", "-3", ".inf", "1_000", "0b1", "010", "18446744073709551615", "1e400",
        // found by fuzzing: read back as a document marker and the rest
        "--- ------------", "---", "... x"}) {
    // The text is used as a value and as a key, since a key left unquoted would change its kind in
    // the same way. No text in the list is k, so the two entries stay apart.
    Value tree = Mapping{{"k", text}, {text, "key"}};
    EXPECT_EQ(RoundTrip(tree), tree) << "[" << text << "]";
  }
}

TEST(YamlWrite, KeepsEveryKindThroughARoundTrip) {
  // The lowest int64 is spelled as a subtraction because 9223372036854775808 alone does not fit
  // the signed type. Floats such as 1010.0 have no fraction, so the writer has to mark them or
  // they would come back as integers.
  Value tree = Mapping{
      {"int", int64_t{-9223372036854775807 - 1}},
      {"uint", Value::Unsigned(18446744073709551615u)},
      {"floats", List{1010.0, 3.14e7, 0.1, -0.0, 1e-300, 2.5}},
      {"flags", List{true, false}},
      {"null", Value()},
      {"empty", Mapping{{"list", List{}}, {"map", Mapping{}}}},
      {"text", List{"${KIV_REDIS_NAME}", "redis-server --appendonly no --save \"\"", "a: b",
                    "# not a comment", "line\nbreak", "- dash", "[x]", "{y}", "  padded "}},
  };
  EXPECT_EQ(RoundTrip(tree), tree) << Describe(RoundTrip(tree));
  std::string text;
  std::string error;
  ASSERT_TRUE(WriteYaml(Value(std::numeric_limits<double>::infinity()), text, error));
  EXPECT_TRUE(std::isinf(ReadValue(text).AsFloat()));
}

// Found by fuzzing: a document of one carriage return reads as that text, which the writer put
// out plain, so it came back as a line break (null).
TEST(YamlWrite, ControlCharactersSurviveTheRoundTrip) {
  Value fromFuzzer = ReadValue("\r");
  EXPECT_EQ(RoundTrip(fromFuzzer), fromFuzzer) << Describe(RoundTrip(fromFuzzer));
  // The carriage return stands alone, at the end, at the start and in the middle, because a reader
  // trims line breaks at the edges of a plain text but folds them inside it.
  for (const char *text : {"\r", "a\r", "\rb", "a\rb", "tab\there", "del\x7f", "bell\a"}) {
    Value tree = Mapping{{"k", text}, {text, "key"}, {"list", List{text}}};
    EXPECT_EQ(RoundTrip(tree), tree) << Describe(RoundTrip(tree));
    EXPECT_EQ(RoundTrip(Value(text)), Value(text)) << Describe(RoundTrip(Value(text)));
  }
}

TEST(YamlWrite, FloatsKeepADecimalPoint) {
  // Printed at its shortest, 1010.0 would be 1010 and read back as an integer. For 1e21 the point
  // goes into the mantissa, before the exponent.
  EXPECT_EQ(YamlFloatText(1010.0), "1010.0");
  EXPECT_EQ(YamlFloatText(1e21), "1.0e+21");
  EXPECT_EQ(YamlFloatText(2.5), "2.5");
}

TEST(YamlRoundTrip, EveryCarriedValuesFile) {
  auto files = kiv::build::ListEmbedded("templates/values_");
  // With an empty list the loop below would check nothing and still pass.
  ASSERT_FALSE(files.empty());
  for (const auto &name : files) {
    Value tree = ReadValue(std::string(*kiv::build::FindEmbedded(name)));
    ASSERT_TRUE(tree.IsMap()) << name;
    EXPECT_EQ(tree.AsMap().Size(), 1u) << name << " must hold one top-level key";
    EXPECT_EQ(RoundTrip(tree), tree) << name;
  }
}

TEST(YamlRoundTrip, RenderedSnippet) {
  testing::StationConfig station;
  PopstatsService popstats(station.source);
  // Both settings are texts that look like another kind, a number and a boolean, so the snippet
  // has to quote them to keep them texts.
  ASSERT_TRUE(popstats.SetValue("popstats.token", "12"));
  ASSERT_TRUE(popstats.SetValue("popstats.url", "true"));
  std::string snippet = popstats.GetComposeSnippet();
  Value tree = ReadValue(snippet);
  EXPECT_EQ(RoundTrip(tree), tree);
  ServiceDefinition def;
  std::string error;
  ASSERT_TRUE(ReadServiceDefinition(tree, def, error)) << error;
  EXPECT_EQ(ServiceDefinitionToValue(def), tree);
}

TEST(Json, ConfigTreeNumbersAreFloatsExceptTheCpuCount) {
  // json::array spells out the one-element list, since braces around a single value can end up as
  // that value itself.
  nlohmann::json json = {{"application", {{"userId", 1010}, {"installationPath", "/opt/kiv"}}},
                         {"identity", {{"ttl", 31400000}}},
                         {"type", {{"public", true}}},
                         {"Values", nlohmann::json::array({"a=b"})},
                         {"osNumCpu", 4}};
  Value tree = ConfigTreeFromJson(json);
  // 1010 goes in as a JSON integer and is expected as a float; of the numbers here, osNumCpu alone
  // stays an integer.
  EXPECT_EQ(*tree.AsMap().Find("application")->AsMap().Find("userId"), Value(1010.0));
  EXPECT_EQ(*tree.AsMap().Find("identity")->AsMap().Find("ttl"), Value(31400000.0));
  EXPECT_EQ(*tree.AsMap().Find("osNumCpu"), Value(4));
  EXPECT_EQ(*tree.AsMap().Find("Values"), Value(List{"a=b"}));
  EXPECT_EQ(FromJson(ToJson(tree)), tree);
}

} // namespace
} // namespace kiv::compose
