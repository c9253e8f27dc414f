#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::text {

/// How a unified diff is laid out.
struct DiffLayout {
  /// Unchanged lines shown around each change; changes closer than twice this share a hunk.
  size_t context = 3;
  /// Longer lines are cut to this many bytes (never inside a UTF-8 character) and marked.
  size_t lineWidth = 200;
};

/// The lines that differ between two texts as a unified diff ("--- name", "+++ name", then
/// "@@" hunks), a last line without a line end marked as diff(1) does; empty when the texts are
/// equal. Texts are compared as given: mask secrets before.
std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view name,
                        const DiffLayout &layout = {});

} // namespace kiv::text
