#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kiv::engine {

/// What the engine's configuration files held before this run rewrote them, so that a change
/// the engine refuses can be undone.
class FileBackups {
public:
  /// Records the file's bytes and mode, or that it does not exist, unless it is recorded
  /// already; false with the reason when it exists but cannot be read. For a symbolic link the
  /// link and the file it leads to are recorded.
  bool Keep(const std::string &path, std::string *reason);
  /// Puts every recorded file back as it was (a file that did not exist is removed; a link is
  /// made again and its target gets the recorded bytes); true when all are back. Failures are
  /// logged and the other files are still handled.
  bool RestoreAll();

private:
  struct Saved {
    std::string path;
    bool existed = false;
    std::string content;
    mode_t mode = 0644;
    std::string link;   // what a link at `path` said, empty when `path` was no link
    std::string target; // the file the link led to, where the bytes go back
  };
  std::vector<Saved> saved_;
};

} // namespace kiv::engine
