#pragma once

#include <string_view>

namespace kiv::compose {

/// How the operating system family of an image takes extra CA certificates: the label that marks
/// the family (its value says whether the update command runs), the folder the family reads
/// local CA certificates from, and its update command.
struct CaFamily {
  std::string_view name;
  std::string_view label;
  std::string_view caFolder;
  std::string_view updateCommand;
};

inline constexpr CaFamily kRockyFamily{"rocky", "norvane.kiv.run-update-ca-trust",
                                       "/etc/pki/ca-trust/source/anchors",
                                       "/usr/bin/update-ca-trust"};
inline constexpr CaFamily kDebianFamily{"debian", "norvane.kiv.run-update-ca-certs",
                                        "/usr/local/share/ca-certificates",
                                        "/usr/sbin/update-ca-certificates"};

/// The label of the services that mount the host's Kerberos configuration.
inline constexpr std::string_view kKerberosLabel = "norvane.kiv.kerberos";

} // namespace kiv::compose
