#pragma once

#include <string>

namespace kiv::config {

/// Reads a whole file; false with the system's reason ("open PATH: ...") when it cannot.
bool ReadFileText(const std::string &path, std::string *content, std::string *reason);

/// Returns true when asking for the path's status says it does not exist (symbolic links
/// are followed).
bool PathMissing(const std::string &path);

} // namespace kiv::config
