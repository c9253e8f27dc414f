#pragma once

#include <string>

namespace kiv::cmd {

/// A scratch directory that only root can enter (0700), made below a base that root owns and
/// no one else can write (by default /run/kiv-installer, made 0700 when missing), and removed
/// through descriptors when it goes out of scope, so that nothing a link planted inside names
/// is touched. The path is empty when it could not be made (logged).
class PrivateDirectory {
public:
  /// `prefix` names the directory ("kiv-installer-check"), `purpose` the message of a failure.
  PrivateDirectory(const std::string &prefix, const std::string &purpose,
                   const std::string &base = "/run/kiv-installer");
  ~PrivateDirectory();
  PrivateDirectory(const PrivateDirectory &) = delete;
  PrivateDirectory &operator=(const PrivateDirectory &) = delete;
  const std::string &Path() const { return path_; }

private:
  std::string path_;
  std::string name_; // below the base
  int baseFd_ = -1;
};

} // namespace kiv::cmd
