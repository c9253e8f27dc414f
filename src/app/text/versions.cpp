/*
 * Parses dotted versions, orders them, and checks a local version against a minimum. Parsing reads
 * numeric segments, then an optional pre-release, then optional build metadata, and requires that
 * nothing is left over. Ordering goes by the segments first and the pre-release second; metadata
 * has no part in it. The minimum check logs its outcome and treats a version it cannot parse as
 * not good enough.
 */
#include "app/text/versions.h"

#include <algorithm>

#include "app/log/logger.h"
#include "app/text/text_util.h"

namespace kiv::text {
namespace {

bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '~';
}

// Reads identifiers separated by single dots, each of at least one identifier character.
bool ReadIdentifiers(std::string_view &rest, std::string *out) {
  size_t i = 0;
  for (;;) {
    size_t start = i;
    while (i < rest.size() && IsIdentChar(rest[i])) {
      ++i;
    }
    // An empty identifier fails here, whether from a leading, doubled or trailing dot; the
    // caller's rest is then not advanced.
    if (i == start) {
      return false;
    }
    if (i < rest.size() && rest[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  *out = std::string(rest.substr(0, i));
  rest.remove_prefix(i);
  return true;
}

bool AllDigits(std::string_view s) {
  // all_of is true for an empty range, so emptiness is tested separately.
  return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

// Empty input yields one empty part, not none. The parts are views into the argument.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  for (;;) {
    size_t dot = s.find('.', i);
    parts.push_back(s.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i));
    if (dot == std::string_view::npos) {
      return parts;
    }
    i = dot + 1;
  }
}

// Compares part by part: numbers by value, so "rc.2" is below "rc.10"; a number below a word;
// words by their characters. If all shared parts are equal, the text with fewer parts is lower, as
// "rc" is below "rc.1".
int ComparePrerelease(std::string_view a, std::string_view b) {
  auto pa = SplitDots(a);
  auto pb = SplitDots(b);
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    bool na = AllDigits(pa[i]);
    bool nb = AllDigits(pb[i]);
    if (na && nb) {
      // Compare numerically without overflow: longer (after leading zeros) is larger.
      auto strip = [](std::string_view s) {
        size_t z = s.find_first_not_of('0');
        return z == std::string_view::npos ? std::string_view() : s.substr(z);
      };
      auto sa = strip(pa[i]);
      auto sb = strip(pb[i]);
      if (sa.size() != sb.size()) {
        return sa.size() < sb.size() ? -1 : 1;
      }
      // With equal lengths and no leading zeros, text order is numeric order.
      if (int c = sa.compare(sb); c != 0) {
        return c < 0 ? -1 : 1;
      }
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (int c = pa[i].compare(pb[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (pa.size() == pb.size()) {
    return 0;
  }
  return pa.size() < pb.size() ? -1 : 1;
}

// Cuts build metadata, then a pre-release or distribution suffix, unless either starts the text.
std::string trimVersion(std::string text) {
  // For example, "1.2.3-4+x" becomes "1.2.3", while "-1" stays as it is and is left for the parser
  // to reject.
  size_t plus = text.find('+');
  if (plus != std::string::npos && plus != 0) {
    text.resize(plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string::npos && dash != 0) {
    text.resize(dash);
  }
  return text;
}

} // namespace

bool ParseVersion(std::string_view text, Version *version, std::string *reason) {
  const std::string original(text);
  auto malformed = [&] {
    *reason = "Malformed version: " + original;
    return false;
  };
  Version v;
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == 'v') {
    rest.remove_prefix(1);
  }
  for (;;) {
    size_t i = 0;
    int64_t n = 0;
    while (i < rest.size() && IsDigit(rest[i])) {
      // Tested before the multiplication, since signed overflow is undefined: n * 10 + digit fits
      // exactly when n is at most (INT64_MAX - digit) / 10.
      if (n > (INT64_MAX - (rest[i] - '0')) / 10) {
        *reason = "Error parsing version: " + original + ": value out of range";
        return false;
      }
      n = n * 10 + (rest[i] - '0');
      ++i;
    }
    if (i == 0) {
      return malformed();
    }
    v.segments.push_back(n);
    rest.remove_prefix(i);
    // The dot is consumed only when a digit follows. In "1.2." it stays in the rest and makes the
    // text malformed at the end.
    if (rest.size() >= 2 && rest[0] == '.' && IsDigit(rest[1])) {
      rest.remove_prefix(1);
      continue;
    }
    break;
  }
  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    if (!ReadIdentifiers(rest, &v.prerelease)) {
      return malformed();
    }
  } else if (!rest.empty() && rest.front() != '+' && IsIdentChar(rest.front()) &&
             !IsDigit(rest.front())) {
    // A suffix may follow the digits without a hyphen: "1.2rc1" gives segments 1 and 2 with
    // pre-release "rc1".
    if (!ReadIdentifiers(rest, &v.prerelease)) {
      return malformed();
    }
  }
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    if (!ReadIdentifiers(rest, &v.metadata)) {
      return malformed();
    }
  }
  if (!rest.empty()) {
    return malformed();
  }
  *version = std::move(v);
  return true;
}

int CompareVersion(const Version &a, const Version &b) {
  size_t n = std::max(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing segments count as zero, so "1.2" equals "1.2.0".
    int64_t x = i < a.segments.size() ? a.segments[i] : 0;
    int64_t y = i < b.segments.size() ? b.segments[i] : 0;
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // A release ranks above its own pre-releases: "1.0" is higher than "1.0-rc.1".
  if (a.prerelease.empty() != b.prerelease.empty()) {
    return a.prerelease.empty() ? 1 : -1;
  }
  return ComparePrerelease(a.prerelease, b.prerelease);
}

bool CompareVersions(const std::string &expected, const std::string &local,
                     const std::string &name) {
  auto &logger = log::Get();
  if (expected.empty()) {
    logger.Debug("no specific %s version required", name);
    return true;
  }
  Version want;
  std::string why;
  if (!ParseVersion(expected, &want, &why)) {
    logger.Error("cannot parse the minimum expected %s version: %s", name, why);
    return false;
  }
  std::string shown = local;
  // Trailing line ends would make the text malformed. Other white space is kept and does so.
  while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n')) {
    shown.pop_back();
  }
  Version have;
  if (shown.empty()) {
    // The parser is skipped for an empty text, so the reason for the log has to be set here.
    why = "empty version";
  }
  // Only the local version is trimmed: a local "1.2.3-rc.1" counts as 1.2.3 and meets an expected
  // "1.2.3". The logs show it untrimmed.
  if (shown.empty() || !ParseVersion(trimVersion(shown), &have, &why)) {
    logger.Error("cannot read or parse the local %s version: %s", name, why);
    return false;
  }
  logger.Debug("comparing %s versions, have %s, expected %s or newer", name, shown, expected);
  if (CompareVersion(have, want) >= 0) {
    return true;
  }
  logger.Error("unsupported %s version, have %s, expected %s or newer", name, shown, expected);
  return false;
}

} // namespace kiv::text
