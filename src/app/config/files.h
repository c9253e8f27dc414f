#pragma once

#include <sys/types.h>

#include <string>

#include "app/config/configuration.h"
#include "app/config/file_io.h"
#include "app/config/open_directory.h"

namespace kiv::config {

/// Creates the absolute directory and its missing parents with the mode unless the path exists.
bool PrepareAbsDirectory(const std::string &path, mode_t mode);

/// Creates the `--render-only` directory when missing and refuses it unless root (or the user the
/// run is) owns it and every folder above it, and no one else can write in them ("DIR must be
/// owned by root and writable only by root").
bool PrepareRenderDirectory(const std::string &dir);

/// `PrepareRenderDirectory` that keeps the directory open, for writes relative to it; invalid
/// when refused.
OpenDirectory OpenRenderDirectory(const std::string &dir);

/// Creates (with the mode) or walks the directories of `rel` below `root` one name at a time,
/// never following a link: a link or a non-directory on the way is refused with an error.
bool PrepareDirectoryBelow(const std::string &root, const std::string &rel, mode_t mode);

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
bool CopyKerberosConfigInto(const Configuration &cfg, const OpenDirectory &into,
                            const std::string &etcDir = "/etc");

/// Removes a file below the installation directory; a missing file counts as removed.
bool remove(const Configuration &cfg, const std::string &rel);

/// Empties the directory open at `dirFd`: every name is removed or opened relative to its
/// parent's descriptor and never followed. False with `*err` set on the first failure.
bool RemoveEntriesBelow(int dirFd, int *err);

/// Removes a directory below the installation directory with its contents.
bool removeDirectoryRecursively(const Configuration &cfg, const std::string &rel);

/// Checks a host folder of CA certificates that the station's containers will trust: it must
/// exist, be a directory (not a link), be root's, writable by no one else, and be neither / nor
/// a system tree (/etc, /usr, /var, /boot, /proc, /sys, /dev, /run themselves). The reason
/// names what is wrong.
bool CheckTrustedCaDirectory(const std::string &path, std::string *why);

/// Returns the path of a file in the identity directory.
std::string GetIdentityFilePath(const Configuration &cfg, const std::string &name);

/// Reads a file of the identity directory, which the application user can write: never through
/// a link, only a regular file with one name owned by root or that user, of at most 1 MiB. A
/// reason names the file.
OwnedRead ReadIdentityFile(const Configuration &cfg, const std::string &name);

/// Returns the identity CA bundle's bytes; empty on failure.
std::string GetTrustedCaBundle(const Configuration &cfg);

/// Returns true when the identity directory holds the CA, certificate, key and location files.
bool IdentityHasAllCerts(const Configuration &cfg);

} // namespace kiv::config
