#pragma once

#include <string>

namespace kiv::cmd {

/// A directory of this run's own below the temporary directory (mkdtemp: mode 0700, a new name),
/// for files that hold the station's secrets while a run needs them; removed with everything
/// below it when the object goes. `Path` is empty, and the cause logged, when it cannot be made.
class PrivateDirectory {
public:
  /// `prefix` names the directory ("kiv-installer-check"), `purpose` the message of a failure.
  PrivateDirectory(const std::string &prefix, const std::string &purpose);
  ~PrivateDirectory();
  PrivateDirectory(const PrivateDirectory &) = delete;
  PrivateDirectory &operator=(const PrivateDirectory &) = delete;
  const std::string &Path() const { return path_; }

private:
  std::string path_;
};

} // namespace kiv::cmd
