#pragma once

namespace kiv::cmd {

/// Sets the process's file creation mask to 022, whatever the caller's shell had: the children
/// (compose, podman, systemctl, semanage, restorecon) inherit it, so nothing they create with
/// default modes is writable by others. The files the installer writes itself get their modes
/// from their descriptors, so a mask that is 022 exactly, neither looser nor stricter, keeps
/// those modes as asked.
void SetFileCreationMask();

} // namespace kiv::cmd
