/*
 * Replaces the process-wide umask; the previous one, which the call returns, is dropped.
 */
#include "cmd/file_mask.h"

#include <sys/stat.h>

namespace kiv::cmd {

void SetFileCreationMask() {
  ::umask(022);
}

} // namespace kiv::cmd
