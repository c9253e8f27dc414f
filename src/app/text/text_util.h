#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::text {

/// Returns the text in lower case (ASCII letters only).
std::string ToLower(std::string_view text);

/// Returns true when both texts are equal without regard to ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

/// Removes the given characters from both ends.
std::string_view Trim(std::string_view text, std::string_view chars = " \t\r\n");

/// True for the ASCII digits 0 to 9, whatever the locale says.
inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

/// Parses a boolean in one of the spellings 1 t T TRUE true True 0 f F FALSE false False.
bool ParseBool(std::string_view text, bool *value);

/// Parses a whole number of seconds from 0 to one day, digits only.
bool ParseSeconds(std::string_view text, int64_t *value);

/// The number with the word that agrees with it: "1 change", "0 changes", "2 changes".
std::string Counted(int64_t n, std::string_view one, std::string_view many);

} // namespace kiv::text
