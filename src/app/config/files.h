#pragma once

#include <sys/types.h>

#include <string>

#include "app/config/configuration.h"
#include "app/host/file_io.h"
#include "app/host/open_directory.h"

namespace kiv::config {

/// Creates a directory below the installation directory like PrepareAbsDirectory.
bool PrepareDirectory(const Configuration &cfg, const std::string &rel, mode_t mode);

/// Creates the installation directory with mode 0751.
bool PrepareInstallationDirectory(const Configuration &cfg);

/// Creates the asset directory (0755) owned by the station's user and group.
bool PrepareAssetDirectory(const Configuration &cfg);

/// Creates the container logs directory (0755).
bool PrepareLogsDirectory(const Configuration &cfg);

/// Creates the identity directory (0755) owned by the station's user and group.
bool PrepareIdentityDirectory(const Configuration &cfg);

/// Creates the browsers directory (0755).
bool PrepareBrowsersDirectory(const Configuration &cfg);

/// Gives one directory below the installation directory to the station's user and group.
bool changeDirectoryOwner(const Configuration &cfg, const std::string &rel);

/// Copies a file to a path below the installation directory with the source's permission bits,
/// at most 0644.
bool copyFile(const Configuration &cfg, const std::string &source, const std::string &destRel);

/// Copies the host's Kerberos configuration (krb5.conf and krb5.conf.d below `etcDir`) into
/// the installation's Kerberos directory when Kerberos is asked for on a private station.
bool CopyKerberosConfig(const Configuration &cfg, const std::string &etcDir = "/etc");

/// `CopyKerberosConfig` into the Kerberos directory's place below an open directory, where the
/// station is rendered instead of installed.
bool CopyKerberosConfigInto(const Configuration &cfg, const host::OpenDirectory &into,
                            const std::string &etcDir = "/etc");

/// Removes a file below the installation directory; a missing file counts as removed.
bool remove(const Configuration &cfg, const std::string &rel);

/// Removes a directory below the installation directory with its contents.
bool removeDirectoryRecursively(const Configuration &cfg, const std::string &rel);

/// Returns the path of a file in the identity directory.
std::string GetIdentityFilePath(const Configuration &cfg, const std::string &name);

/// Reads a file of the identity directory, which the application user can write: never through
/// a link, only a regular file with one name owned by root or that user, of at most 1 MiB. A
/// reason names the file.
host::OwnedRead ReadIdentityFile(const Configuration &cfg, const std::string &name);

/// Returns the identity CA bundle's bytes; empty on failure.
std::string GetTrustedCaBundle(const Configuration &cfg);

/// Returns true when the identity directory holds the CA, certificate, key and location files.
bool IdentityHasAllCerts(const Configuration &cfg);

} // namespace kiv::config
