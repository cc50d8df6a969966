#include "applets.h"

#include <cstdio>

// Not built yet: refuses instead of pretending to write flash.
int FLASH_CpApplet(int argc, char *argv[])
{
    (void)argc;
    std::fprintf(stderr, "%s: not available in this build\n", argv[0]);
    return 1;
}
