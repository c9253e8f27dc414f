#pragma once

#include <sys/types.h>

#include <string>

#include "app/host/open_directory.h"

namespace kiv::host {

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

/// Empties the directory open at `dirFd`: every name is removed or opened relative to its
/// parent's descriptor and never followed. False with `*err` set on the first failure.
bool RemoveEntriesBelow(int dirFd, int *err);

/// Checks a host folder of CA certificates that the station's containers will trust: it must
/// exist, be a directory (not a link), be root's, writable by no one else, and be neither / nor
/// a system tree (/etc, /usr, /var, /boot, /proc, /sys, /dev, /run themselves). The reason
/// names what is wrong.
bool CheckTrustedCaDirectory(const std::string &path, std::string *why);

} // namespace kiv::host
