/*
 * Keeps two process-wide notes for the end of a run: the status a success exits with and whether a
 * document was written.
 */
#include "cmd/flows.h"

namespace kiv::cmd {

namespace {
int gSuccessExitStatus = 0;
// Goes from false to true and is not reset here.
bool gDocumentWritten = false;
} // namespace

int SuccessExitStatus() {
  return gSuccessExitStatus;
}

void SetSuccessExitStatus(int status) {
  gSuccessExitStatus = status;
}

bool DocumentWritten() {
  return gDocumentWritten;
}

void NoteDocumentWritten() {
  gDocumentWritten = true;
}

} // namespace kiv::cmd
