#pragma once

#include <sys/types.h>

#include <string>

namespace kiv::engine {

/// Returns true when asking for the path's status says that it does not exist.
bool PathKnownMissing(const std::string &path);

/// Creates a directory and its missing parents, each with the mode; false with the reason on
/// failure.
bool MakeDirectories(const std::string &path, mode_t mode, std::string *reason);

/// Reads a whole file; false with the reason on failure.
bool ReadWholeFile(const std::string &path, std::string *content, std::string *reason);

/// Returns the directory part of a path ("." when it has none).
std::string ParentDirectory(const std::string &path);

/// Joins path elements with "/" and cleans the result lexically.
std::string JoinPaths(const std::string &a, const std::string &b);

} // namespace kiv::engine
