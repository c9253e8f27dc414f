#pragma once

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace kiv::engine {

/// Splits a file at LF after turning CR LF into LF; a final line end yields a last, empty line.
std::vector<std::string> SplitConfigLines(const std::string &text);

/// Returns the line without leading and trailing white space.
std::string TrimBlanks(const std::string &line);

/// Returns the name of a section header such as "[ Service ]", or nothing for other lines.
std::optional<std::string> SectionName(const std::string &trimmedLine);

/// The longest line the patterns below are tried on.
inline constexpr size_t kMaxMatchedLine = 4096;

/// Matches the whole line against the pattern. A line longer than kMaxMatchedLine never matches:
/// std::regex recurses once per character and runs out of stack on a long enough line.
bool MatchLine(const std::string &line, const std::regex &pattern, std::smatch *m = nullptr);

/// Returns the text in upper case (ASCII letters only).
std::string UpperCase(std::string text);

} // namespace kiv::engine
