/*
 * Turns text such as "1h30m" into a signed count of nanoseconds. Each pass of the loop takes one
 * number and its unit off the front and adds them to an unsigned total, so units may repeat and
 * come in any order; the sign is applied once at the end.
 */
#include "app/text/duration.h"

#include <cstdint>

#include "app/text/text_util.h"

namespace kiv::text {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// Longer names first so "ms" is not read as "m".
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},         {"\xc2\xb5s", 1000}, // U+00B5 micro sign
    {"\xce\xbcs", 1000},                                            // U+03BC Greek small letter mu
    {"ms", 1000000},     {"s", 1000000000ULL}, {"m", 60000000000ULL}, {"h", 3600000000000ULL},
};

} // namespace

bool ParseDuration(std::string_view text, std::chrono::nanoseconds *out, std::string *reason) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  auto invalid = [&] {
    *reason = "invalid duration " + quoted;
    return false;
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") {
    *out = std::chrono::nanoseconds{0};
    return true;
  }
  if (s.empty()) {
    return invalid();
  }
  // The negative range of int64_t reaches one further than the positive one.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(IsDigit(s.front()) || s.front() == '.')) {
      return invalid();
    }
    // Integer part.
    uint64_t whole = 0;
    bool overflow = false;
    size_t i = 0;
    while (i < s.size() && IsDigit(s[i])) {
      // Past this bound another digit might not fit. The scan still goes on to the unit, so an
      // unknown unit is reported ahead of the overflow.
      if (whole > (UINT64_MAX - 9) / 10) {
        overflow = true;
      }
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    bool hadWhole = i > 0;
    // Fraction part.
    uint64_t frac = 0;
    double scale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && IsDigit(s[i])) {
        // Digits too many for frac are dropped without an error; scale grows only together with
        // frac, so the two stay in step.
        if (frac <= (UINT64_MAX - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      hadFrac = i > start;
    }
    if (!hadWhole && !hadFrac) {
      return invalid();
    }
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) {
      ++u;
    }
    if (u == 0) {
      *reason = "missing unit in duration " + quoted;
      return false;
    }
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    const Unit *unit = nullptr;
    for (const auto &candidate : kUnits) {
      if (candidate.name == unitName) {
        unit = &candidate;
      }
    }
    if (unit == nullptr) {
      *reason = "unknown unit \"" + std::string(unitName) + "\" in duration " + quoted;
      return false;
    }
    // Dividing the limit avoids a product that wraps: for seconds the quotient is 9223372036, so
    // "9223372037s" is refused.
    if (overflow || whole > limit / unit->nanos) {
      return invalid();
    }
    uint64_t value = whole * unit->nanos;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, which adds 1800000000000 ns, or 30 minutes. Parts of a
      // nanosecond are cut off.
      value += static_cast<uint64_t>(static_cast<double>(frac) *
                                     (static_cast<double>(unit->nanos) / scale));
    }
    if (value > limit || total > limit - value) {
      return invalid();
    }
    total += value;
  }
  // Negating total - 1 and then subtracting 1 reaches the lowest int64_t without overflow. For
  // "-0s" total - 1 wraps and casts to -1, which gives 1 - 1 = 0.
  if (negative) {
    *out = std::chrono::nanoseconds{static_cast<int64_t>(-static_cast<int64_t>(total - 1) - 1)};
  } else {
    *out = std::chrono::nanoseconds{static_cast<int64_t>(total)};
  }
  return true;
}

} // namespace kiv::text
