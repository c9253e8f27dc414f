#include "cmd/private_directory.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/interrupt/interrupt.h"
#include "app/log/logger.h"

namespace kiv::cmd {

PrivateDirectory::PrivateDirectory(const std::string &prefix, const std::string &purpose) {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / (prefix + ".XXXXXX")).string();
  if (!ec && ::mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
    // Secrets may land here: a second signal, which skips the destructors, removes it too.
    interrupt::RemoveOnHardExit(path_);
    return;
  }
  log::Get().Error("cannot create a private directory for %s: %s", purpose,
                   std::error_code(ec ? ec.value() : errno, std::generic_category()).message());
}

PrivateDirectory::~PrivateDirectory() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    interrupt::Release(path_);
  }
}

} // namespace kiv::cmd
