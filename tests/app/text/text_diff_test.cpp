#include "app/text/text_diff.h"

#include <gtest/gtest.h>

#include <random>

namespace kiv::text {
namespace {

// "1\n" .. "n\n", with the lines named in `replaced` swapped for their text.
std::string Numbered(int n, std::initializer_list<std::pair<int, const char *>> replaced = {}) {
  std::string text;
  for (int i = 1; i <= n; ++i) {
    std::string line = std::to_string(i);
    for (const auto &[at, with] : replaced) {
      if (at == i) {
        line = with;
      }
    }
    if (!line.empty()) {
      text += line + "\n";
    }
  }
  return text;
}

TEST(TextDiffTest, Hunks) {
  struct Case {
    const char *name;
    std::string before;
    std::string after;
    std::string hunks; // the diff after its two name lines; empty: no diff at all
  };
  const Case cases[] = {
      {"no change", Numbered(10), Numbered(10), ""},
      {"change at the start", Numbered(10), Numbered(10, {{1, "one"}}),
       "@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n 4\n"},
      {"change in the middle", Numbered(10), Numbered(10, {{5, "five"}}),
       "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
      {"change at the end", Numbered(10), Numbered(10, {{10, "ten"}}),
       "@@ -7,4 +7,4 @@\n 7\n 8\n 9\n-10\n+ten\n"},
      {"insert", Numbered(10), Numbered(10, {{5, "5\nx"}}),
       "@@ -3,6 +3,7 @@\n 3\n 4\n 5\n+x\n 6\n 7\n 8\n"},
      {"delete", Numbered(10), Numbered(10, {{5, ""}}),
       "@@ -2,7 +2,6 @@\n 2\n 3\n 4\n-5\n 6\n 7\n 8\n"},
      {"create", "", "a\nb\n", "@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"empty it", "a\n", "", "@@ -1 +0,0 @@\n-a\n"},
      {"nearby changes share a hunk", Numbered(10), Numbered(10, {{2, "two"}, {8, "eight"}}),
       "@@ -1,10 +1,10 @@\n 1\n-2\n+two\n 3\n 4\n 5\n 6\n 7\n-8\n+eight\n 9\n 10\n"},
      {"distant changes get a hunk each", Numbered(20), Numbered(20, {{2, "two"}, {12, "twelve"}}),
       "@@ -1,5 +1,5 @@\n 1\n-2\n+two\n 3\n 4\n 5\n"
       "@@ -9,7 +9,7 @@\n 9\n 10\n 11\n-12\n+twelve\n 13\n 14\n 15\n"},
      {"last line without a line end", "a\nb", "a\nc",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"},
      {"only the final line end added", "a", "a\n",
       "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string diff = UnifiedDiff(c.before, c.after, "/opt/kiv/.env");
    EXPECT_EQ(diff, c.hunks.empty() ? "" : "--- /opt/kiv/.env\n+++ /opt/kiv/.env\n" + c.hunks);
  }
}

TEST(TextDiffTest, HunksMergeWhenTheirContextsMeet) {
  // With 3 lines of context, 6 unchanged lines between two changes still join them; 7 do not.
  struct Case {
    int second;
    size_t hunks;
  };
  for (const auto &c : {Case{9, 1}, Case{10, 2}}) {
    SCOPED_TRACE(c.second);
    const std::string diff =
        UnifiedDiff(Numbered(20), Numbered(20, {{2, "x"}, {c.second, "y"}}), "f");
    size_t count = 0;
    for (size_t at = diff.find("\n@@"); at != std::string::npos; at = diff.find("\n@@", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.hunks) << diff;
  }
}

TEST(TextDiffTest, LongLinesAreCutAndMarked) {
  struct Case {
    const char *name;
    std::string line;
    std::string shown;
  };
  const Case cases[] = {
      {"short enough", "abcdefghij", "abcdefghij"},
      {"too long", "abcdefghijklmnop", "abcdefghij [cut: 6 more bytes]"},
      // Two-byte characters: the tenth byte is inside the fifth of them.
      {"not inside a character", "aé\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 [cut: 4 more bytes]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string diff =
        UnifiedDiff("x\n", c.line + "\n", "f", {.context = 3, .lineWidth = 10});
    EXPECT_EQ(diff, "--- f\n+++ f\n@@ -1 +1 @@\n-x\n+" + c.shown + "\n");
  }
}

// With context enough for one hunk, the unchanged and removed lines give back the first text
// and the unchanged and added lines the second: the edit script is a true one.
TEST(TextDiffTest, ScriptRebuildsBothTexts) {
  std::mt19937 random(7);
  auto text = [&](int lines, int alphabet) {
    std::string t;
    for (int i = 0; i < lines; ++i) {
      t += std::to_string(random() % alphabet) + "\n";
    }
    return t;
  };
  struct Case {
    int linesA;
    int linesB;
    int alphabet;
  };
  // The last case differs in more lines than the shortest edit is searched for.
  for (const auto &c :
       {Case{30, 40, 4}, Case{200, 180, 20}, Case{0, 5, 3}, Case{2500, 2500, 1000000}}) {
    const std::string a = text(c.linesA, c.alphabet);
    const std::string b = text(c.linesB, c.alphabet);
    const std::string diff = UnifiedDiff(a, b, "f", {.context = 1000000, .lineWidth = 1000});
    std::string rebuiltA;
    std::string rebuiltB;
    size_t start = diff.find("@@", 0);
    start = diff.find('\n', start) + 1;
    while (start < diff.size()) {
      const size_t end = diff.find('\n', start);
      const std::string line = diff.substr(start + 1, end - start);
      if (diff[start] != '+') {
        rebuiltA += line;
      }
      if (diff[start] != '-') {
        rebuiltB += line;
      }
      start = end + 1;
    }
    EXPECT_EQ(rebuiltA, a);
    EXPECT_EQ(rebuiltB, b);
  }
}

} // namespace
} // namespace kiv::text
