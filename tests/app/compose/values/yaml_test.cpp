/*
 * Checks the YAML reader and writer of the compose values in two ways: against fixed expectations,
 * and against a second, general path that does the same job. WriteYaml is compared byte for byte
 * with WriteYamlThroughEmitter, and ReadYaml with ReadYamlThroughParser on verdict, value and
 * error text. Fixed tables pin the scalar rules and known edge texts, embedded and golden files
 * bring in complete documents, and seeded random input covers combinations the tables do not list.
 * The comparisons only show that two paths agree, so a mistake shared by both can surface only in
 * the tests with fixed expectations.
 */
#include "app/compose/values/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "app/build/embedded_files.h"
#include "app/compose/components/core_services.h"
#include "app/compose/station.h"
#include "app/compose/values/json.h"
#include "support/temp_dir.h"

namespace kiv::compose {
namespace {

// A parse failure is recorded but does not end the test; the caller then goes on with whatever
// ReadYaml left in the value.
Value ReadValue(const std::string &yaml) {
  Value v;
  std::string error;
  EXPECT_TRUE(ReadYaml(yaml, v, error)) << error;
  return v;
}

// Checks the writer through the reader: a text that was wrongly left unquoted shows up as a Value
// of another kind. Differences in style alone pass here and are caught by the byte comparisons
// further down.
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
  // Placing the scalar after "key: " lets the empty row work as well: "key: " has no value and
  // reads as null. Signs and prefixes combine in the table, so -0b101 is -(4 + 1) = -5, and 0x_1F
  // drops the underscore to give 16 + 15 = 31.
  for (const auto &c : cases) {
    Value doc = ReadValue(std::string("key: ") + c.scalar);
    ASSERT_TRUE(doc.IsMap()) << c.scalar;
    EXPECT_EQ(*doc.AsMap().Find("key"), c.want)
        << c.scalar << " read as " << Describe(*doc.AsMap().Find("key"));
  }
}

TEST(YamlRead, RejectsBrokenDocumentsAndDuplicateKeys) {
  // The second text is well-formed line by line and fails only because a is repeated. The third
  // puts b at column one, between the outer map at zero and the list at two.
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
    // Keys are resolved by the same kind rules as values, so the text is tried in both places. For
    // the empty text the second entry has an empty key, which has to be quoted as well.
    Value tree = Mapping{{"k", text}, {text, "key"}};
    EXPECT_EQ(RoundTrip(tree), tree) << "[" << text << "]";
  }
}

TEST(YamlWrite, KeepsEveryKindThroughARoundTrip) {
  // Empty containers sit beside null because the three must stay distinct: a list written as
  // nothing at all would read back as null. The texts hold characters that mean something in YAML,
  // such as ": ", "#" and a leading "- ", and edge spaces that an unquoted text would lose.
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
  // isinf accepts both signs, so this line checks that the value stays infinite, not that it stays
  // positive.
  EXPECT_TRUE(std::isinf(ReadValue(text).AsFloat()));
}

// Found by fuzzing: a document of one carriage return reads as that text, which the writer put
// out plain, so it came back as a line break (null).
TEST(YamlWrite, ControlCharactersSurviveTheRoundTrip) {
  Value fromFuzzer = ReadValue("\r");
  EXPECT_EQ(RoundTrip(fromFuzzer), fromFuzzer) << Describe(RoundTrip(fromFuzzer));
  for (const char *text : {"\r", "a\r", "\rb", "a\rb", "tab\there", "del\x7f", "bell\a"}) {
    Value tree = Mapping{{"k", text}, {text, "key"}, {"list", List{text}}};
    EXPECT_EQ(RoundTrip(tree), tree) << Describe(RoundTrip(tree));
    // Here the text is the whole document, with no key or dash in front of it, which is the form
    // the fuzzer's case had.
    EXPECT_EQ(RoundTrip(Value(text)), Value(text)) << Describe(RoundTrip(Value(text)));
  }
}

// Found by fuzzing: ` "NU8\L"` read as a text ending in LINE SEPARATOR, which the emitter wrote
// as it is and the reader trimmed as a line break.
TEST(YamlWrite, UnicodeLineBreaksSurviveTheRoundTrip) {
  // In a double-quoted YAML text \L is the escape for U+2028, so the document holds NU8 followed
  // by that single character; the leading space lies outside the quotes.
  Value fromFuzzer = ReadValue(" \"NU8\\L\"");
  EXPECT_EQ(fromFuzzer, Value("NU8\u2028"));
  EXPECT_EQ(RoundTrip(fromFuzzer), fromFuzzer) << Describe(RoundTrip(fromFuzzer));
  // The three breaks U+2028, U+2029 and U+0085 appear at an edge, in the middle or alone. In UTF-8
  // they take several bytes, and the letter U+00E9 ends in the same byte, A9, as U+2029, so the
  // last byte does not identify a break.
  for (const char *text : {"a\u2028", "\u2029b", "a\u2028b", "\u00e9\u2029", "x\u0085", "\u0085"}) {
    Value tree = Mapping{{"k", text}, {text, "key"}, {"list", List{text}}};
    EXPECT_EQ(RoundTrip(tree), tree) << Describe(RoundTrip(tree));
  }
}

TEST(YamlWrite, FloatsKeepADecimalPoint) {
  // The decimal point is what keeps a whole-numbered float apart from an integer when the text is
  // read again. 2.5 already has one and stays unchanged.
  EXPECT_EQ(YamlFloatText(1010.0), "1010.0");
  EXPECT_EQ(YamlFloatText(1e21), "1.0e+21");
  EXPECT_EQ(YamlFloatText(2.5), "2.5");
}

// The direct block writer against the general emitter, byte for byte.
std::string Written(const Value &v, bool throughEmitter) {
  std::string text;
  std::string error;
  // The flag picks the path; the rest is shared, so a difference in the returned text comes from
  // the writers. If a write fails, the text is still returned and compared.
  bool ok = throughEmitter ? WriteYamlThroughEmitter(v, text, error) : WriteYaml(v, text, error);
  EXPECT_TRUE(ok) << error;
  return text;
}

// The emitter's output serves as the expected text, so callers need no literal YAML. This is
// stricter than a round trip: two outputs that read back equal but differ in quoting or
// indentation fail.
void ExpectSameBytes(const Value &v) {
  EXPECT_EQ(Written(v, false), Written(v, true)) << Describe(v);
}

TEST(YamlWriteBytes, TextsAsKeysAndValuesInEveryPosition) {
  // Many entries come in near pairs where one character decides: "- a" would start a list item
  // while "-a" is plain text, "a: b" would be a map while "a:b" is not, and "a #b" would begin a
  // comment while "a#b" does not. The last entry, 1100 letters long, exceeds the 1024 characters
  // YAML allows for a key on one line with its value.
  const std::string texts[] = {"",
                               "-",
                               "- a",
                               "-a",
                               "--",
                               "?",
                               "? x",
                               "?x",
                               ":",
                               "a:",
                               "a: b",
                               "a:b",
                               "a:\tb",
                               "::",
                               "a #b",
                               "a#b",
                               "#a",
                               "a\t#b",
                               " a",
                               "a ",
                               "a\tb",
                               "\ta",
                               "a\nb",
                               "a\n",
                               "\"q\"",
                               "back\\slash",
                               "'s'",
                               "it's",
                               "%x",
                               "@x",
                               "`x",
                               "!x",
                               "&x",
                               "*x",
                               "|x",
                               ">x",
                               "{x",
                               "[x",
                               ",x",
                               "x,y",
                               "x]",
                               "x}",
                               "~",
                               "null",
                               "NULL",
                               "Null",
                               "true",
                               "yes",
                               "on",
                               "=",
                               "<<",
                               "1010:1010",
                               "0x1F",
                               "1e3",
                               "1_000",
                               ".inf",
                               "-.inf",
                               ".nan",
                               "08",
                               "+1",
                               "-1",
                               "12:30",
                               "http://h:80/p?q=1#f",
                               "${VAR}",
                               "$HOME",
                               "a b  c",
                               "x: y: z",
                               "- - x",
                               "caf\xc3\xa9",
                               "\x7f",
                               "\x01",
                               "\r",
                               "a\r\nb",
                               std::string(1100, 'k')};
  for (const std::string &t : texts) {
    ExpectSameBytes(Value(t));
    // No text in the table is k, nor is one just a, which the next line uses as a key, so the
    // entries of these maps do not collide.
    ExpectSameBytes(Value(Mapping{{t, Value(t)}, {"k", Value(List{Value(t), Value(t)})}}));
    // Puts the text deeper, in a map that is itself a list item, since the indent and what stands
    // before a text can affect how it must be written.
    ExpectSameBytes(Value(List{Value(Mapping{{"a", Value(t)}, {t, Value(1)}})}));
  }
}

TEST(YamlWriteBytes, NestingEmptinessAndEveryKind) {
  // NaN does not equal itself under the floating-point ==, but its written form can be compared as
  // bytes. Negative zero is the reverse case: it equals 0.0, yet a lost sign would show in the
  // text.
  Value scalars = Value(List{Value(), Value(true), Value(false), Value(int64_t{-7}),
                             Value::Unsigned(18446744073709551615u), Value(0.5), Value(1e21),
                             Value(-0.0), Value(std::nan("")), Value("text")});
  // Mixes the containers in both directions, lists in lists, a map in a list and a list in that
  // map, because each step changes the indent. Empty containers have no block form in YAML and
  // need {} or [] even amid block output.
  Value nested = Value(Mapping{
      {"map", Value(Mapping{{"inner", Value(Mapping{{"leaf", Value(1)}})}})},
      {"seq", Value(List{Value(List{Value("a"), Value(List{Value("b")})}), Value("c")})},
      {"mixed", Value(List{Value(Mapping{{"a", Value(List{Value(1), Value(2)})}, {"b", Value()}}),
                           Value(Mapping{})})},
      {"emptyMap", Value(Mapping{})},
      {"emptySeq", Value(List{})},
      {"null", Value()},
      {"scalars", scalars}});
  // The values are also written as whole documents, where no key or dash comes first. The last one
  // is a list holding just an empty list, an empty map and null.
  for (const Value &v :
       {nested, scalars, Value(Mapping{}), Value(List{}), Value(), Value(int64_t{3}),
        Value(List{Value(List{}), Value(Mapping{}), Value()})}) {
    ExpectSameBytes(v);
  }
}

TEST(YamlWriteBytes, EveryGoldenComposeFile) {
  for (const char *name : {"tovo_docker", "tovo_podman", "public", "synthetics"}) {
    // The path starts at the source directory, so the result does not depend on where the test is
    // run from.
    std::string text = kiv::testing::ReadFile(std::string(KIV_SOURCE_DIR) +
                                              "/tests/app/compose/golden/" + name + ".yaml");
    Value tree = ReadValue(text);
    ASSERT_TRUE(tree.IsMap()) << name;
    // The file only supplies the tree. Its own bytes are not compared, just the two outputs made
    // from that tree.
    ExpectSameBytes(tree);
  }
}

// Random texts over the characters that decide between plain and quoted.
TEST(YamlWriteBytes, RandomTexts) {
  const std::string alphabet = " \t\n:#-?,[]{}&*!|>'\"%@`~\\ab1.";
  // The seed is fixed, so a failure can be repeated. The C++ standard defines the numbers mt19937
  // yields but not those of its distributions, so taking remainders gives the same texts with any
  // standard library.
  std::mt19937 random(1519);
  for (int i = 0; i < 3000; ++i) {
    // Gives a length from 0 to 5; the spaces are only filler that the loop overwrites. Empty texts
    // are therefore part of the run.
    std::string t(random() % 6, ' ');
    for (char &c : t) {
      c = alphabet[random() % alphabet.size()];
    }
    // The alphabet has no v, so the random key cannot collide with the fixed one.
    ExpectSameBytes(Value(Mapping{{t, Value(List{Value(t)})}, {"v", Value(t)}}));
  }
}

// The event reader against the general parser: the same verdict, value and error.
void ExpectSameReading(const std::string &text) {
  Value fast;
  Value general;
  std::string fastError;
  std::string generalError;
  bool fastOk = ReadYaml(text, fast, fastError);
  bool generalOk = ReadYamlThroughParser(text, general, generalError);
  // A failed ASSERT leaves only this helper, so a caller's loop goes on to the next document. It
  // also keeps the branches below from comparing a value on one side with an error on the other.
  ASSERT_EQ(fastOk, generalOk) << text;
  if (fastOk) {
    EXPECT_EQ(fast, general) << text << "\n" << Describe(fast) << "\n" << Describe(general);
  } else {
    // Both paths must give the same message, so a change to the wording of one has to be made in
    // the other.
    EXPECT_EQ(fastError, generalError) << text;
  }
}

TEST(YamlReadBoth, CarriedTemplatesValuesAndGoldenFiles) {
  auto files = kiv::build::ListEmbedded("templates/");
  ASSERT_FALSE(files.empty());
  for (const auto &name : files) {
    // An unrendered template need not be valid YAML. Either outcome is fine as long as both
    // readers share it.
    ExpectSameReading(std::string(*kiv::build::FindEmbedded(name))); // templates unrendered too
  }
  for (const char *name : {"tovo_docker.yaml", "tovo_podman.yaml", "public.yaml", "synthetics.yaml",
                           "largest.compose.bytes", "public.compose.bytes"}) {
    ExpectSameReading(
        kiv::testing::ReadFile(std::string(KIV_SOURCE_DIR) + "/tests/app/compose/golden/" + name));
  }
}

TEST(YamlReadBoth, DocumentsAtTheEdges) {
  // The list states no expected results, only documents on which two readers could part: null
  // spelled two ways as keys, a key given twice, an anchor with its alias, a second document after
  // "---", tabs where spaces are usual, and containers used as keys.
  const char *docs[] = {"",
                        "---\n",
                        "# only a comment\n",
                        "a\n",
                        "~\n",
                        "- a\n- b\n",
                        "a: 1\nb:\n",
                        "? a\n: b\n",
                        "~: x\n",
                        "null: x\nNULL: y\n",
                        "'null': x\n",
                        "a: 1\na: 2\n",
                        "a: &x 1\nb: *x\n",
                        "a: !!str 1\n",
                        "%YAML 1.2\n---\na: 1\n",
                        "a: 1\n---\nb: 2\n",
                        "a: |\n  line\n",
                        "a: >\n  folded\n  text\n",
                        "a: \"x\\ty\"\n",
                        "a: \"two\n  lines\"\n",
                        "a: 'it''s'\n",
                        "a: \"q\"\n",
                        "a: plain\n  continued\n",
                        "a: [1, \"b\", {c: d}]\n",
                        "a: {b: [], c: {}}\n",
                        "[a, b]: c\n",
                        "{a: b}: c\n",
                        "a: b: c\n",
                        "a:\tb\n",
                        "\ta: b\n",
                        "a: [1, 2\n",
                        "a: 'unterminated\n",
                        "- - a\n  - b\n- c: d\n  e: f\n",
                        "a: 1 # comment\nb: '#not'\n",
                        "a: 0x1F\nb: 1_000\nc: .inf\nd: 1e400\ne: 08\n",
                        "a: yes\nb: True\nc: \"true\"\n",
                        "a: \"\"\nb: ''\nc:\n",
                        "key with spaces: v\n",
                        "\"quoted key\": v\n",
                        "a:\n- x\n- y\n",
                        "a:\n  - x\n  -\n    - y\n"};
  for (const char *doc : docs) {
    ExpectSameReading(doc);
  }
}

// Random documents over the pieces that decide how a line is read.
TEST(YamlReadBoth, RandomDocuments) {
  // The pieces are fragments rather than whole tokens, so quotes and brackets are often left open.
  // An alias may come with or without its anchor, and so both accepted and rejected documents can
  // arise.
  const char *pieces[] = {"a",    "b",    ":",   ": ", "- ",  "  ", "\n",    "#", " #c",
                          "'",    "\"",   "[",   "]",  "{",   "}",  ", ",    "1", "~",
                          "null", "true", "0x1", "?",  "&a ", "*a", "!",     "|", ">",
                          "\t",   "\\",   "%",   "@",  "-1",  ".5", "a: b\n"};
  std::mt19937 random(1520);
  for (int i = 0; i < 3000; ++i) {
    std::string doc;
    // The count is drawn once, before the first piece, and lies between 0 and 11.
    for (int n = static_cast<int>(random() % 12); n > 0; --n) {
      doc += pieces[random() % (sizeof pieces / sizeof pieces[0])];
    }
    ExpectSameReading(doc);
  }
}

TEST(YamlRoundTrip, EveryCarriedValuesFile) {
  // The longer prefix picks the values files out of the embedded templates. These must parse as
  // they stand, unlike the wider set in the comparison above, which may also be rejected.
  auto files = kiv::build::ListEmbedded("templates/values_");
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
  // 12 and true are set as texts. If the snippet left them unquoted, they would read as a number
  // and a boolean.
  ASSERT_TRUE(popstats.SetValue("popstats.token", "12"));
  ASSERT_TRUE(popstats.SetValue("popstats.url", "true"));
  std::string snippet = popstats.GetComposeSnippet();
  Value tree = ReadValue(snippet);
  EXPECT_EQ(RoundTrip(tree), tree);
  ServiceDefinition def;
  std::string error;
  ASSERT_TRUE(ReadServiceDefinition(tree, def, error)) << error;
  // Goes from the tree to a ServiceDefinition and back. Equality means that the definition has a
  // place for what the snippet contains and adds nothing when converted back.
  EXPECT_EQ(ServiceDefinitionToValue(def), tree);
}

TEST(Json, ConfigTreeNumbersAreFloatsExceptTheCpuCount) {
  nlohmann::json document = {{"application", {{"userId", 1010}, {"installationPath", "/opt/kiv"}}},
                             {"identity", {{"ttl", 31400000}}},
                             {"type", {{"public", true}}},
                             {"Values", nlohmann::json::array({"a=b"})},
                             {"osNumCpu", 4}};
  // The integers are nested one level down and still have to become floats, while osNumCpu at the
  // top stays an integer.
  Value tree = ConfigTreeFromJson(document);
  EXPECT_EQ(*tree.AsMap().Find("application")->AsMap().Find("userId"), Value(1010.0));
  EXPECT_EQ(*tree.AsMap().Find("identity")->AsMap().Find("ttl"), Value(31400000.0));
  EXPECT_EQ(*tree.AsMap().Find("osNumCpu"), Value(4));
  EXPECT_EQ(*tree.AsMap().Find("Values"), Value(List{"a=b"}));
  // The way through JSON must return the same tree, so the float 1010.0 may not come back changed
  // although JSON has a single number type.
  EXPECT_EQ(FromJson(ToJson(tree)), tree);
}

} // namespace
} // namespace kiv::compose
