/*
 * Runs the GoogleTest suite after installing the logger tests share.
 */
#include <gtest/gtest.h>

#include "support/capture_logger.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kiv::testing::InstallCapturingLogger();
  return RUN_ALL_TESTS();
}
