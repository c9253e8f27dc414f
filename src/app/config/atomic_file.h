#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kiv::config {

/// How an existing file's mode is treated when it is replaced.
enum class ModePolicy { Exact, KeepExisting };

/// Replaces a file with the content: writes a temporary file in the same directory,
/// flushes it to disk and renames it over the target, so a crash never leaves half a file.
/// With KeepExisting an existing target keeps its mode (and owner); otherwise the file gets
/// `mode`. Returns false and sets `reason` (the system's message) on failure.
bool WriteFileAtomic(const std::string &path, std::string_view content, mode_t mode,
                     ModePolicy policy, std::string *reason);

} // namespace kiv::config
