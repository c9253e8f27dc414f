#pragma once

#include <functional>

#include "app/api/synthetics_api.h"
#include "app/config/configuration.h"

namespace kiv::identity {

/// The station's identity certificate files and how they are obtained.
class Identity {
public:
  /// Looks once whether a synthetics station has all four identity files.
  Identity(config::Configuration &cfg, std::function<api::SyntheticsApi *()> getSyntheticsApi);

  /// Returns whether the one-time token and the files on disk agree.
  bool Check();
  /// Makes sure a synthetics station has its certificates, requesting them when missing.
  bool Load();
  /// Makes a key and a request, has it signed with the one-time token and stores the files.
  bool requestNewCertificate();

  bool ready = false;
  bool hasCertificates = false;

private:
  bool writeFile(const std::string &path, const std::string &content, mode_t mode, bool keepMode,
                 const char *failure, bool applicationOwned = true);

  config::Configuration &cfg_;
  std::function<api::SyntheticsApi *()> getSyntheticsApi_;
};

/// Returns the process-wide identity; nullptr while the configuration cannot be loaded.
Identity *Get();

} // namespace kiv::identity
