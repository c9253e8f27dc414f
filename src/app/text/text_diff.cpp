#include "app/text/text_diff.h"

#include <algorithm>
#include <vector>

namespace kiv::text {
namespace {

enum class Op { Keep, Delete, Insert };

struct Edit {
  Op op;
  std::string_view line; // with its line end, when it has one
};

// Each line keeps its "\n", so that a last line without one differs from the same line with one.
std::vector<std::string_view> SplitKeepingEnds(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Past this many differing lines the shortest edit is not looked for: every line of the
// differing middle is shown as removed and added, which is still a true diff. It bounds the
// search's memory (about the square of this, in ints) for files rewritten from top to bottom.
constexpr int kMaxSearchedEdits = 2000;

// Myers' greedy shortest edit script over the lines between the common head and tail.
std::vector<Edit> MiddleEdits(const std::vector<std::string_view> &a,
                              const std::vector<std::string_view> &b) {
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());
  const int max = std::min(n + m, kMaxSearchedEdits);
  const int off = max + 1;
  std::vector<int> v(static_cast<size_t>(2 * max + 3), 0);
  // trace[d] holds v for diagonals -d-1..d+1 as it was before step d.
  std::vector<std::vector<int>> trace;
  int found = -1;
  for (int d = 0; d <= max && found < 0; ++d) {
    trace.emplace_back(v.begin() + off - d - 1, v.begin() + off + d + 2);
    for (int k = -d; k <= d; k += 2) {
      int x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1]
                                                                       : v[off + k - 1] + 1;
      int y = x - k;
      while (x < n && y < m && a[x] == b[y]) {
        ++x;
        ++y;
      }
      v[off + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  std::vector<Edit> edits;
  if (found < 0) {
    for (const auto &line : a) {
      edits.push_back({Op::Delete, line});
    }
    for (const auto &line : b) {
      edits.push_back({Op::Insert, line});
    }
    return edits;
  }
  int x = n;
  int y = m;
  for (int d = found; d >= 0; --d) {
    const std::vector<int> &before = trace[d];
    auto at = [&](int k) { return before[k + d + 1]; };
    const int k = x - y;
    const int prevK = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    const int prevX = at(prevK);
    const int prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      edits.push_back({Op::Keep, a[--x]});
      --y;
    }
    if (d > 0) {
      if (x == prevX) {
        edits.push_back({Op::Insert, b[--y]});
      } else {
        edits.push_back({Op::Delete, a[--x]});
      }
    }
  }
  std::reverse(edits.begin(), edits.end());
  return edits;
}

std::vector<Edit> EditScript(std::string_view before, std::string_view after) {
  const auto a = SplitKeepingEnds(before);
  const auto b = SplitKeepingEnds(after);
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) {
    ++head;
  }
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  std::vector<Edit> edits;
  for (size_t i = 0; i < head; ++i) {
    edits.push_back({Op::Keep, a[i]});
  }
  const std::vector<std::string_view> midA(a.begin() + static_cast<long>(head),
                                           a.end() - static_cast<long>(tail));
  const std::vector<std::string_view> midB(b.begin() + static_cast<long>(head),
                                           b.end() - static_cast<long>(tail));
  for (const auto &edit : MiddleEdits(midA, midB)) {
    edits.push_back(edit);
  }
  for (size_t i = a.size() - tail; i < a.size(); ++i) {
    edits.push_back({Op::Keep, a[i]});
  }
  return edits;
}

std::string Cut(std::string_view line, size_t width) {
  if (line.size() <= width) {
    return std::string(line);
  }
  size_t end = width;
  // Back to the first byte of a UTF-8 character, so that the cut leaves valid text.
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) {
    --end;
  }
  return std::string(line.substr(0, end)) + " [cut: " + std::to_string(line.size() - end) +
         " more bytes]";
}

void AppendLine(std::string &out, char mark, std::string_view line, size_t width) {
  const bool ended = !line.empty() && line.back() == '\n';
  if (ended) {
    line.remove_suffix(1);
  }
  out += mark;
  out += Cut(line, width);
  out += '\n';
  if (!ended) {
    out += "\\ No newline at end of file\n";
  }
}

// "start,count" as diff(1) writes it: the count left out when it is 1, and an empty range
// numbered by the line before it.
std::string Range(size_t start, size_t count) {
  if (count == 1) {
    return std::to_string(start + 1);
  }
  return std::to_string(count == 0 ? start : start + 1) + "," + std::to_string(count);
}

} // namespace

std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view name,
                        const DiffLayout &layout) {
  if (before == after) {
    return "";
  }
  const std::vector<Edit> edits = EditScript(before, after);
  std::vector<size_t> changed;
  for (size_t i = 0; i < edits.size(); ++i) {
    if (edits[i].op != Op::Keep) {
      changed.push_back(i);
    }
  }
  std::string out = "--- " + std::string(name) + "\n+++ " + std::string(name) + "\n";
  const size_t context = layout.context;
  size_t next = 0;
  // Line numbers in each text at the start of edits[pos], kept as the hunks move forward.
  size_t pos = 0;
  size_t lineA = 0;
  size_t lineB = 0;
  auto advanceTo = [&](size_t target) {
    for (; pos < target; ++pos) {
      lineA += edits[pos].op != Op::Insert ? 1 : 0;
      lineB += edits[pos].op != Op::Delete ? 1 : 0;
    }
  };
  while (next < changed.size()) {
    size_t last = next;
    while (last + 1 < changed.size() && changed[last + 1] - changed[last] <= 2 * context + 1) {
      ++last;
    }
    const size_t from = changed[next] >= context ? changed[next] - context : 0;
    const size_t to = std::min(edits.size(), changed[last] + context + 1);
    advanceTo(from);
    size_t countA = 0;
    size_t countB = 0;
    for (size_t i = from; i < to; ++i) {
      countA += edits[i].op != Op::Insert ? 1 : 0;
      countB += edits[i].op != Op::Delete ? 1 : 0;
    }
    out += "@@ -" + Range(lineA, countA) + " +" + Range(lineB, countB) + " @@\n";
    for (size_t i = from; i < to; ++i) {
      const char mark = edits[i].op == Op::Keep ? ' ' : edits[i].op == Op::Delete ? '-' : '+';
      AppendLine(out, mark, edits[i].line, layout.lineWidth);
    }
    next = last + 1;
  }
  return out;
}

} // namespace kiv::text
