#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kiv::testing {

/// A fresh directory under the system's temporary directory, removed when it goes out of scope.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  /// Returns the directory's path.
  const std::filesystem::path &path() const { return path_; }
  /// Returns the path of a name inside the directory.
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

/// Writes text to a file, creating its parent directories.
void WriteFile(const std::filesystem::path &path, const std::string &text);

/// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path &path);

/// The permission bits of a path (07777), 0 when it does not exist.
mode_t ModeOf(const std::filesystem::path &path);

} // namespace kiv::testing
