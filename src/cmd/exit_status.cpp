#include "cmd/flows.h"

namespace kiv::cmd {

namespace {
int gSuccessExitStatus = 0;
} // namespace

int SuccessExitStatus() {
  return gSuccessExitStatus;
}

void SetSuccessExitStatus(int status) {
  gSuccessExitStatus = status;
}

} // namespace kiv::cmd
