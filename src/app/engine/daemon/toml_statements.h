#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kiv::engine {

/// One statement of a TOML file: a table header, a key with its value (which may run over
/// several lines, as an array does), or anything else (blank lines, comments).
struct TomlStatement {
  enum class Kind { Other, Header, KeyValue };
  Kind kind = Kind::Other;
  std::vector<std::string> lines; // as read
  std::string table;              // Header: the dotted name, "[[name]]" for an array of tables
  std::string key;                // KeyValue: the dotted key, quotes of simple keys removed
  std::string value;              // KeyValue: the value's text without comments, trimmed
  bool unclosed = false;          // KeyValue: an array, table or string runs to the file's end
};

/// Groups the lines of a TOML file into statements.
std::vector<TomlStatement> SplitTomlStatements(const std::vector<std::string> &lines);

/// One string of a TOML array: as written, and as TOML reads it.
struct TomlString {
  std::string raw;
  std::string value;
};

/// Reads a value that is an array of strings; nothing when it is something else.
std::optional<std::vector<TomlString>> TomlStringArray(const std::string &value);

/// Reads a value that is a boolean.
std::optional<bool> TomlBool(const std::string &value);

/// Writes a TOML basic string that reads back as the text.
std::string TomlQuote(const std::string &text);

} // namespace kiv::engine
