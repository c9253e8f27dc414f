#pragma once

// Shared by the fuzz targets: quiet logging, a scratch directory for the readers that take a
// path, and a check that aborts (libFuzzer keeps the input) when a property does not hold.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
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

/// A directory for this process's files, made on first use and removed when the run ends (a
/// crashing run leaves it, with the files that went with the input).
inline const std::string &ScratchDir() {
  // Never destroyed, so that the removal at exit still has the name.
  static const std::string *dir = [] {
    // The readers write their files with fsync: on a memory file system that costs nothing.
    const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    auto *made = new std::string(std::string(base) + "/kiv-fuzz-XXXXXX");
    if (::mkdtemp(made->data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return made;
  }();
  static const bool removeAtExit = [] {
    std::atexit([] { std::filesystem::remove_all(*dir); });
    return true;
  }();
  (void)removeAtExit;
  return *dir;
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
