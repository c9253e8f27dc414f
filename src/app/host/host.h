#pragma once

// The host's files and processes: the one area where root touches the file system and runs other
// programs. It knows nothing of the configuration; callers pass paths, owners and modes. Every
// function here keeps these rules, and a new one must too:
//
// - Descriptors, not paths. A file or folder is changed (contents, mode, owner, removal) through
//   a descriptor opened once, or by a name relative to its folder's descriptor (openat, fchmod,
//   fchown, unlinkat, renameat), so a name swapped between a check and the change is never acted
//   on.
// - No link is followed where someone other than root can write. Such names are opened with
//   O_NOFOLLOW one folder at a time (OpenDirectory, PrepareDirectoryBelow, OpenRenderDirectory,
//   RemoveEntriesBelow), and a link or a non-directory on the way is refused.
// - Owner checks on the open file. What another user or a container may have placed is read
//   only when the open descriptor shows a regular file with a single name owned by one of the
//   owners the caller names (ReadOwnedFile); a folder that receives secrets must be root's (or
//   the invoking user's) and writable by no one else, every folder above it included.
// - Atomic replace. A file is written whole to a temporary file in its own folder, given its mode
//   and owner on that descriptor, flushed and renamed over the target (WriteFileAtomic*), so a
//   crash never leaves half a file and a secret is never readable by others, not even briefly.
// - Other programs run without a shell, with their arguments as given, in a process group of
//   their own that a deadline or an interrupt ends whole (ProcessRunner).
//
// Paths taken as they are (ReadFileText, PrepareAbsDirectory) are for places only root can
// write: /etc and the installation directory's own folders.

#include "app/host/atomic_file.h"
#include "app/host/directories.h"
#include "app/host/file_io.h"
#include "app/host/host_facts.h"
#include "app/host/open_directory.h"
#include "app/host/paths.h"
#include "app/host/process_runner.h"
#include "app/host/system_roots.h"
