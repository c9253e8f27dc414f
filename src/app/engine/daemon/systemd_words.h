#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kiv::engine {

/// One word of a systemd setting's value: as written in the file, and as systemd reads it.
struct SystemdWord {
  std::string raw;
  std::string value;
};

/// Splits a setting's value (such as Environment=) into words the way systemd does: blanks
/// separate words, single and double quotes group, a backslash escapes. Nothing when a quote is
/// left open, which systemd refuses as well.
std::optional<std::vector<SystemdWord>> SplitSystemdWords(const std::string &value);

/// Writes one word in double quotes, so that systemd reads it back as it is.
std::string QuoteSystemdWord(const std::string &word);

/// Writes a value with every "%" doubled, since systemd expands specifiers.
std::string EscapeSystemdSpecifiers(const std::string &value);

/// Reads a value written with doubled "%" back to its plain form; a lone "%" stays as it is.
std::string UnescapeSystemdSpecifiers(const std::string &value);

} // namespace kiv::engine
