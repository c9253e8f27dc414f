/*
 * Hands the arguments to kiv::cmd::Main and exits with its result.
 */
#include "cmd/entry.h"

int main(int argc, char **argv) {
  return kiv::cmd::Main(argc, argv);
}
