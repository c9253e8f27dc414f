#pragma once

// Shared by the fuzz targets: quiet logging, a scratch directory for the readers that take a
// path, and a check that aborts (libFuzzer keeps the input) when a property does not hold.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "app/log/logger.h"

namespace kiv::fuzz {

/// Turns the process-wide logger off; every target calls it once before its first input.
inline void QuietLogs() {
  log::NoLog();
  log::Get();
}

inline std::string_view Input(const uint8_t *data, size_t size) {
  return {reinterpret_cast<const char *>(data), size};
}

/// A directory for this process's files, made on first use and left for the OS's /tmp cleanup.
inline const std::string &ScratchDir() {
  static const std::string dir = [] {
    std::string pattern = "/tmp/kiv-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }();
  return dir;
}

/// Replaces the file's content with the text.
inline void WriteFile(const std::string &path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

/// Stops the run with the message when a property of the reader does not hold.
inline void Require(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

} // namespace kiv::fuzz
