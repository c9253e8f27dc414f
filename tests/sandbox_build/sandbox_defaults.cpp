// Defaults of the installer that the sandbox's suites run: the sandbox's podman-compose 1.3 is
// below the program's minimum 1.5. Everything else keeps the carried defaults.
#include "app/config/loading.h"

extern "C" const char *const kiv_build_defaults_yaml = "podman:\n"
                                                       "  versions:\n"
                                                       "    compose: \"1.3\"\n";
