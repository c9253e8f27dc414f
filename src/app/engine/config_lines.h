#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kiv::engine {

/// Splits a file at LF after turning CR LF into LF; a final line end yields a last, empty line.
std::vector<std::string> SplitConfigLines(const std::string &text);

/// Returns the line without leading and trailing white space.
std::string TrimBlanks(const std::string &line);

/// Returns the name of a section header such as "[ Service ]", or nothing for other lines.
std::optional<std::string> SectionName(const std::string &trimmedLine);

/// Returns the text in upper case (ASCII letters only).
std::string UpperCase(std::string text);

} // namespace kiv::engine
