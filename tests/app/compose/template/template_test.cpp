/*
 * Pins the template language with fixed examples: the exact text when a rendering succeeds, a part
 * of the message when it fails. Root() reads one YAML document into a value tree, a table row
 * supplies the template body and the expected result, and a single parameterised test puts them
 * through ParseTemplate. Checks that need more than one row can say stand on their own: registry
 * warnings, which are looked up in the captured log, the full wording of an execution error, and
 * the nesting limit. Each render gets a freshly read root, so the captured log is the only thing
 * cleared between cases.
 */
#include "app/compose/template/template.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/compose/template/functions.h"
#include "app/compose/values/yaml.h"
#include "support/capture_logger.h"

namespace kiv::compose {
namespace {

// The data root every case renders against, shaped like a component's values plus `cfg`.
Value Root() {
  Value root;
  std::string error;
  // How a value is spelled here decides its kind, and the cases depend on it. A key with nothing
  // after the colon, like api.image.registry, is null, while "" is an empty text. The quotes keep
  // aof and text8 texts instead of a flag and a number. userId, ttl and seven carry ".0" so that
  // they are read as floats; written as 1010, userId would be an integer and no longer test float
  // printing. Changing a spelling can therefore break cases that seem unrelated.
  const char *yaml = R"(
api:
  name: kiv-api
  image:
    registry:
    tag: 7
  flag: true
  off: false
  zero: 0
  empty: ""
  list: [a, b]
  emptyList: []
  emptyMap: {}
  aof: "false"
  text8: "8"
  huge: 18446744073709551615
  bigText: 1e400
  nulls: [1, null]
  registries:
    emptyText: ""
    own: my.registry:5000
    flagText: "T"
    flag: false
    number: 3
    list: [x]
cfg:
  kiv:
    registry: reg.example
  application:
    userId: 1010.0
    installationPath: /opt/kiv
    assetPath: var/www/assets
  identity:
    ttl: 31400000.0
  big: 1000000.0
  small: 0.0001
  tiny: 0.00001
  frac: 2.5
  negative: -7.9
  seven: 7.0
  far: 1e300
)";
  // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions returning
  // void. After a failed read the test goes on with whatever root holds, so look at this failure
  // before the ones that follow it.
  EXPECT_TRUE(ReadYaml(yaml, root, error)) << error;
  return root;
}

// The error part chooses the branch: a row with a non-empty one ignores the wanted text, and the
// rows leave that "". No pointer may be null, since the test dereferences the error part and
// builds the test name from the name.
struct Case {
  const char *name;
  const char *body;
  const char *want;      // rendered text when the rendering succeeds
  const char *errorPart; // non-empty: the rendering fails with an error containing this
};

// Empty on purpose: it only ties the Case parameter to the TEST_P below.
class TemplateCases : public ::testing::TestWithParam<Case> {};

TEST_P(TemplateCases, RendersOrFails) {
  const Case &c = GetParam();
  RenderResult r = ParseTemplate("compose", c.body, Root());
  if (*c.errorPart != '\0') {
    EXPECT_FALSE(r.ok) << "rendered: " << r.text;
    EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << r.error;
    // The prefix holds the name passed to ParseTemplate above, so each failing row, whether it
    // fails in parsing or in execution, must say which template it came from.
    EXPECT_NE(r.error.find("template: compose:"), std::string::npos) << r.error;
    // A failed rendering must not hand back partial output. The "absent key" row checks this: its
    // body is "x{{ .api.nosuch }}", so literal text comes before the action that fails, and still
    // no "x" may come back.
    EXPECT_TRUE(r.text.empty());
  } else {
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, c.want);
  }
}

// Floats print in the shortest form and switch to an exponent from 1e+06 up and below 0.0001:
// 1010.0 gives 1010, 31400000.0 gives 3.14e+07, 0.00001 gives 1e-05. That is why toInt64 matters,
// as it turns the same ttl into 31400000; it cuts towards zero, so -7.9 gives -7. joinPath drops
// empty parts and then cleans the path: "/a//b/", "./c", "" and "../d/" become /a/b/c/../d and so
// /a/b/d. Rows may stand in any order, but their names must stay distinct after the renaming
// below.
const Case kCases[] = {
    // text and value printing
    {"plain text", "a: b\n  c {x}\n", "a: b\n  c {x}\n", ""},
    {"blanks next to delimiters", "{{.api.name}}|{{ .api.name }}|{{ .api.name}}",
     "kiv-api|kiv-api|kiv-api", ""},
    {"integer", "{{ .api.image.tag }}", "7", ""},
    {"flags", "{{ .api.flag }} {{ .api.off }}", "true false", ""},
    {"null prints no value", "{{ .api.image.registry }}", "<no value>", ""},
    {"float integral", "{{ .cfg.application.userId }}", "1010", ""},
    {"float exponent 7", "{{ .cfg.identity.ttl }}", "3.14e+07", ""},
    {"float exponent 6", "{{ .cfg.big }}", "1e+06", ""},
    {"float exponent -4 stays fixed", "{{ .cfg.small }}", "0.0001", ""},
    {"float exponent -5", "{{ .cfg.tiny }}", "1e-05", ""},
    {"float fraction", "{{ .cfg.frac }} {{ .cfg.negative }}", "2.5 -7.9", ""},
    {"unsigned integer", "{{ .api.huge }}", "18446744073709551615", ""},
    {"float out of range stays text", "{{ .api.bigText }}|{{ if .api.bigText }}t{{ end }}",
     "1e400|t", ""},
    {"null inside a list", "{{ .api.nulls }}", "[1 <nil>]", ""},
    {"string literal", "{{ \"a\\\"b\" }}", "a\"b", ""},
    // field paths
    {"absent key", "x{{ .api.nosuch }}", "", "map has no entry for key \"nosuch\""},
    {"absent top key", "{{ .redis.name }}", "", "map has no entry for key \"redis\""},
    {"key below text", "{{ .api.name.first }}", "", "cannot look up key \"first\""},
    {"key below null", "{{ .api.image.registry.host }}", "", "cannot look up key \"host\""},
    // conditionals
    {"if true", "{{ if .api.flag }}yes{{ end }}", "yes", ""},
    {"if else", "{{ if .api.off }}yes{{ else }}no{{ end }}", "no", ""},
    {"else if chain",
     "{{ if .api.off }}1{{ else if .api.zero }}2{{ else if .api.name }}3{{ else }}4{{ end }}", "3",
     ""},
    {"falsy values",
     "{{ if .api.zero }}z{{ end }}{{ if .api.empty }}e{{ end }}{{ if .api.emptyList }}l{{ end }}"
     "{{ if .api.emptyMap }}m{{ end }}{{ if .api.image.registry }}n{{ end }}|",
     "|", ""},
    {"truthy list and text", "{{ if .api.list }}l{{ end }}{{ if .api.text8 }}t{{ end }}", "lt", ""},
    {"nested if keeps lines", "a\n{{ if .api.flag }}\nb\n{{ if .api.off }}c{{ end }}\n{{ end }}\n",
     "a\n\nb\n\n\n", ""},
    {"unterminated if", "{{ if .api.flag }}x", "", "unexpected EOF"},
    {"end without if", "x{{ end }}", "", "unexpected {{end}}"},
    {"else without if", "{{ else }}", "", "unexpected {{else}}"},
    {"second else", "{{ if .api.flag }}a{{ else }}b{{ else }}c{{ end }}", "", "{{else}}"},
    {"absent key in untaken branch is not evaluated",
     "{{ if .api.off }}{{ .api.nosuch }}{{ end }}ok", "ok", ""},
    // eq
    {"eq texts", "{{ eq .api.aof \"false\" }} {{ eq .api.name \"x\" }}", "true false", ""},
    {"eq numbers across kinds",
     "{{ eq .api.image.tag .api.image.tag }} {{ eq .cfg.application.userId .cfg.frac }}",
     "true false", ""},
    {"eq flags", "{{ eq .api.flag .api.off }}", "false", ""},
    {"eq text with flag fails", "{{ eq .api.flag \"true\" }}", "",
     "incompatible types for comparison"},
    {"eq text with number fails", "{{ eq .api.text8 .api.image.tag }}", "", "incompatible types"},
    // Kept on purpose: the reference refuses to compare an integer with a float.
    {"eq integer with float compares values",
     "{{ eq .api.image.tag .cfg.seven }} {{ eq .cfg.seven .api.huge }}", "true false", ""},
    {"eq integers across signedness", "{{ eq .api.huge .api.huge }} {{ eq .api.huge .api.zero }}",
     "true false", ""},
    {"eq with null",
     "{{ eq .api.image.registry .api.image.registry }} "
     "{{ eq .api.image.registry \"\" }} {{ eq .api.list .api.image.registry }}",
     "true false false", ""},
    {"eq of lists fails", "{{ eq .api.list .api.list }}", "", "invalid type for comparison"},
    {"eq arity", "{{ eq .api.name }}", "", "wrong number of args for eq"},
    // or
    {"or first", "{{ or .api.name .api.nosuch }}", "kiv-api", ""},
    {"or second", "{{ or .api.empty \"fallback\" }}", "fallback", ""},
    {"or evaluates second when first false", "{{ or .api.off .api.nosuch }}", "",
     "map has no entry for key \"nosuch\""},
    {"or of eq calls",
     "{{ if or (eq .api.aof \"false\") (eq .api.aof \"no\") }}no{{ else }}yes{{ end }}", "no", ""},
    // joinPath
    {"joinPath config",
     "{{ joinPath .cfg.application.installationPath .cfg.application.assetPath }}",
     "/opt/kiv/var/www/assets", ""},
    {"joinPath cleans", "{{ joinPath \"/a//b/\" \"./c\" \"\" \"../d/\" }}", "/a/b/d", ""},
    {"joinPath relative dotdot", "{{ joinPath \"a\" \"..\" }}|{{ joinPath \"..\" \"x\" }}",
     ".|../x", ""},
    {"joinPath all empty", "[{{ joinPath \"\" \"\" }}]", "[]", ""},
    {"joinPath of a number fails", "{{ joinPath .api.image.tag }}", "", "error calling joinPath"},
    // default
    {"default of null", "{{ default .api.image.registry \"${KIV_KEEP_OK}\" }}", "${KIV_KEEP_OK}",
     ""},
    {"default keeps falsy non-null",
     "[{{ default .api.empty \"x\" }}] {{ default .api.zero \"x\" }}", "[] 0", ""},
    {"default does not rescue an absent key", "{{ default .api.nosuch \"x\" }}", "",
     "map has no entry for key \"nosuch\""},
    // toInt64
    {"toInt64 of a float", "{{ toInt64 .cfg.identity.ttl }} {{ toInt64 .cfg.negative }}",
     "31400000 -7", ""},
    {"toInt64 of text fails", "{{ toInt64 .api.name }}", "", "error calling toInt64"},
    {"toInt64 of an integer fails", "{{ toInt64 .api.image.tag }}", "", "error calling toInt64"},
    {"toInt64 of an unsigned integer fails", "{{ toInt64 .api.huge }}", "",
     "error calling toInt64"},
    // Kept on purpose: the reference gives the machine's conversion of a float without integer.
    {"toInt64 outside the range fails", "{{ toInt64 .cfg.far }}", "",
     "1e+300 does not fit a 64-bit integer"},
    // composeEscape
    {"composeEscape", "\"{{ composeEscape \"a$b\\\"c\\\\d\" }}\"", "\"a$$b\\\"c\\\\d\"", ""},
    // registry (the warning cases are checked separately)
    {"registry of null", "{{ registry .api.image.registry .cfg.kiv.registry }}name",
     "reg.example/name", ""},
    {"registry of empty text", "{{ registry .api.registries.emptyText .cfg.kiv.registry }}name",
     "name", ""},
    {"registry of own text", "{{ registry .api.registries.own .cfg.kiv.registry }}name",
     "my.registry:5000/name", ""},
    {"registry fallback not altered", "{{ registry .api.image.registry \"r/\" }}n", "r//n", ""},
    {"registry fallback must be text", "{{ registry .api.image.registry .api.image.tag }}", "",
     "error calling registry"},
    // syntax errors
    {"unknown function", "{{ range .api.list }}{{ end }}", "", "function \"range\" not defined"},
    {"unclosed action", "a {{ .api.name ", "", "unclosed action"},
    {"unterminated string", "{{ eq .api.name \"x }}", "", "unterminated quoted string"},
    {"argument to a field", "{{ .api.name .api.name }}", "", "can't give argument to non-function"},
    {"empty action", "{{ }}", "", "missing value"},
    {"unclosed paren", "{{ or (eq .api.name \"x\" }}", "", "unclosed left paren"},
    {"parse error names line", "a\nb\n{{ nosuch }}", "", "template: compose:3:"},
};

INSTANTIATE_TEST_SUITE_P(Language, TemplateCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &param) {
                           // gtest accepts only letters, digits and underscores in a parameter
                           // name and requires the names to be unique. "float exponent -5" becomes
                           // "float_exponent__5", so two rows that differ only in punctuation
                           // would clash.
                           std::string n = param.param.name;
                           for (char &ch : n) {
                             // The cast is needed because isalnum is undefined for negative
                             // values, which a plain char can hold for bytes above 127.
                             if (!isalnum(static_cast<unsigned char>(ch))) {
                               ch = '_';
                             }
                           }
                           return n;
                         });

// These cases are outside the table because the rendering succeeds; only the log shows that the
// value was rejected. The text "T" is reported as true, the flag it reads as, not in its own
// spelling.
TEST(TemplateRegistry, FlagTextsAndOtherKindsWarnAndUseTheFallback) {
  struct {
    const char *field;
    const char *warning;
  } cases[] = {
      {".api.registries.flagText", "ignoring invalid registry value type: true"},
      {".api.registries.flag", "ignoring invalid registry value type: false"},
      {".api.registries.number", "ignoring invalid registry value type: 3"},
      {".api.registries.list", "ignoring invalid registry value type: [x]"},
  };
  for (const auto &c : cases) {
    // Cleared on every round, so that a warning found below was logged by this rendering and not
    // by an earlier one.
    kiv::log::Get().ClearCaptured();
    RenderResult r = ParseTemplate(
        "compose", std::string("{{ registry ") + c.field + " .cfg.kiv.registry }}n", Root());
    EXPECT_TRUE(r.ok) << r.error;
    // The rejected value leaves no trace in the text: the fallback reg.example is used, a slash is
    // added, and the literal "n" follows.
    EXPECT_EQ(r.text, "reg.example/n") << c.field;
    EXPECT_TRUE(kiv::testing::Logged("WARN", c.warning)) << kiv::testing::CapturedText();
  }
  // Every text that reads as a flag counts as one.
  for (const char *text :
       {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"}) {
    // Calls the function directly, without a template. The result "r/" shows that the text was
    // rejected and the fallback taken; an accepted text would come back as itself with a slash.
    EXPECT_EQ(TemplateRegistry(Value(text), "r"), "r/") << text;
  }
  // The counterpart: "yes" is not among the flag spellings, so it is taken as a registry name and
  // the fallback "r" stays unused.
  EXPECT_EQ(TemplateRegistry(Value("yes"), "r"), "yes/");
}

TEST(TemplateErrors, ExecutionErrorNamesTemplateLineAndExpression) {
  RenderResult r = ParseTemplate("env", "A={{ .api.name }}\nB={{ .api.nosuch }}\n", Root());
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "template: env:2:6: executing \"env\" at <.api.nosuch>: map has no entry for "
                     "key \"nosuch\"");
}

// Joins the copies without a separator; zero or fewer times gives an empty text.
std::string Repeat(const std::string &text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// Found by fuzzing: parentheses or conditionals nested tens of thousands deep ran the parser out
// of stack. A few dozen levels still render; deeper bodies fail with a message.
TEST(TemplateErrors, NestingIsLimited) {
  struct NestingCase {
    const char *name;
    // A function of the depth, so that the shallow and the deep rendering use the same shape and
    // differ only in their number of levels.
    std::function<std::string(int)> body; // nested that many levels deep
    const char *want;
  };
  // Each shape closes exactly as many levels as it opens; otherwise the deep body could fail for
  // an unclosed parenthesis or a missing end instead of its depth. With n = 2 the second shape is
  // "{{ or (or (or .api.name)) }}", where an or with one argument gives that argument back. The
  // third needs api.flag to be true, or the "x" would not be printed.
  const NestingCase cases[] = {
      {"parentheses",
       [](int n) { return "{{ " + Repeat("(", n) + ".api.name" + Repeat(")", n) + " }}"; },
       "kiv-api"},
      {"function arguments",
       [](int n) { return "{{ " + Repeat("or (", n) + "or .api.name" + Repeat(")", n) + " }}"; },
       "kiv-api"},
      {"conditionals",
       [](int n) { return Repeat("{{ if .api.flag }}", n) + "x" + Repeat("{{ end }}", n); }, "x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // 30 levels stay well below the limit of 100 named in the message, so ordinary nesting must
    // still give the value unchanged.
    RenderResult within = ParseTemplate("compose", c.body(30), Root());
    EXPECT_TRUE(within.ok) << within.error;
    EXPECT_EQ(within.text, c.want);
    // The depth has to be refused while the body is being parsed. A check made only after parsing
    // would come too late, since the recursion itself uses up the stack and would end the whole
    // test program instead of failing one case.
    RenderResult deep = ParseTemplate("compose", c.body(50000), Root());
    EXPECT_FALSE(deep.ok);
    EXPECT_NE(deep.error.find("nested deeper than 100 levels"), std::string::npos) << deep.error;
  }
}

} // namespace
} // namespace kiv::compose
